// The flash driver on the flash-controller model.
#include "kora_hal/kora_hal_flash.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "board/board.h"
#include "kora_hal/kora_hal_cortex.h"
#include "stm32u5/stm32u5xx.h"
#include "testing/card.h"
#include "testing/scenario.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed);
    return v;
}

// Runs `body` on a bare device with the cycle counter started and the fault vectors in place.
sim::RunResult on_device(sim::Board& s, std::function<void()> body) {
    return s.run([&s, &body] {
        sim::board_install_vectors(s);
        kora_hal_cortex_init_early();
        body();
    });
}

TEST(Flash, PagesAreWrittenInBurstsThenPaddedQuadWords) {
    struct Case {
        uint16_t length;
        uint32_t bursts;
        uint32_t quad_words;
    };
    for (const Case& c : {Case{8192, 64, 0}, Case{8191, 63, 8}, Case{16, 0, 1}, Case{200, 1, 5}}) {
        sim::Board s;
        static std::vector<uint8_t> data;
        data = pattern(c.length, uint8_t(c.length));
        const auto r = on_device(s, [] { kora_hal_flash_program_page(3, data.data(), uint16_t(data.size())); });
        EXPECT_EQ(r.outcome, sim::Outcome::Returned) << r.message;
        const sim::FlashModel& flash = s.flash;
        EXPECT_EQ(flash.counters.erases, 1u);
        EXPECT_EQ(flash.counters.bursts, c.bursts) << c.length;
        EXPECT_EQ(flash.counters.quad_words, c.quad_words) << c.length;
        const uint8_t* page = flash.contents().data() + 3 * 8192;
        EXPECT_EQ(std::memcmp(page, data.data(), c.length), 0) << c.length;
        for (size_t i = c.length; i < 8192; ++i) ASSERT_EQ(page[i], 0xFF) << "byte " << i << " of " << c.length;
        // The firmware reads flash with plain loads at its address.
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(uintptr_t(FLASH_BASE + 3 * 8192)), data.data(), c.length), 0);
    }
}

TEST(Flash, DeviceTimeOfAPageFollowsThePartsTimings) {
    sim::Board s;
    static std::vector<uint8_t> data = pattern(8192, 1);
    const auto r = on_device(s, [] { kora_hal_flash_program_page(0, data.data(), 8192); });
    const uint64_t expected = sim::FlashModel::kEraseCycles + 64 * sim::FlashModel::kBurstCycles;
    EXPECT_GE(r.cycles, expected);
    EXPECT_LT(r.cycles, expected + expected / 20);  // plus the driver's own register traffic
}

// With the scheduler running, each page (1.5 ms erase, then 64 bursts: 23 ms) keeps every
// other thread off the controller but not the interrupts: the kernel tick keeps device time
// across the pages, and a kernel-aware interrupt raised while a burst is busy is served at once.
TEST(Flash, PagesWrittenUnderTheSchedulerKeepTheTickAndOtherThreadsOff) {
    sim::testing::Scenario scenario;
    constexpr uint8_t kPages = 3;
    constexpr uint64_t kRaisedAt = 10 * sim::kCyclesPerMs;  // inside the first page's bursts
    static std::vector<uint8_t> data;
    data = pattern(8192, 9);
    static uint64_t began, ended, served;
    static TickType_t ticks_began, ticks_ended;
    static bool done, served_while_busy, other_saw_unlocked;
    static int other_turns;
    began = ended = served = 0;
    done = served_while_busy = other_saw_unlocked = false;
    other_turns = 0;
    const auto r = scenario.run([&scenario] {
        kora_hal_cortex_init_early();
        scenario.spawn("writer", 2, [] {
            began = sim::Simulation::current()->now();
            ticks_began = xTaskGetTickCount();
            for (uint8_t page = 0; page < kPages; ++page) kora_hal_flash_program_page(page, data.data(), 8192);
            ended = sim::Simulation::current()->now();
            ticks_ended = xTaskGetTickCount();
            done = true;
        });
        // Wakes every tick and outranks the writer: it gets the CPU between operations only.
        scenario.spawn("other", 3, [] {
            while (!done) {
                if ((FLASH->NSCR & FLASH_NSCR_LOCK) == 0) other_saw_unlocked = true;
                ++other_turns;
                vTaskDelay(1);
            }
        });
        scenario.interrupt_at(kRaisedAt, 2, 6, [] {
            served = sim::Simulation::current()->now();
            served_while_busy = (FLASH->NSSR & FLASH_NSSR_BSY) != 0;
        });
    });
    ASSERT_TRUE(done) << sim::outcome_name(r.outcome) << ": " << r.message;
    EXPECT_EQ(std::memcmp(scenario.simulation.flash.contents().data() + 2 * 8192, data.data(), 8192), 0);
    const uint64_t elapsed_ms = (ended - began) / sim::kCyclesPerMs;
    EXPECT_GE(elapsed_ms, kPages * (sim::FlashModel::kEraseCycles + 64 * sim::FlashModel::kBurstCycles) / sim::kCyclesPerMs);
    EXPECT_NEAR(double(ticks_ended - ticks_began), double(elapsed_ms), 1.0);
    EXPECT_TRUE(served_while_busy);
    EXPECT_LT(served - kRaisedAt, sim::kCyclesPerMs / 100);
    EXPECT_FALSE(other_saw_unlocked);
    EXPECT_GE(other_turns, 2 * kPages);  // between each erase and its programming, and between pages
}

// Most of these are checks without a text of their own, so the state each one leaves tells
// which fired: the preconditions stop before anything is erased and with the controller locked,
// the unlock check before its keys, the erase check after the failed erase with PER still set.
TEST(Flash, PreconditionsAndControllerFaultsCrash) {
    struct Case {
        const char* what;
        std::function<void(sim::Board&)> setup;
        std::function<void()> body;
        const char* message;
        uint32_t erases;   // page erases the controller completed
        bool locked;       // the controller's LOCK afterwards
        uint32_t control;  // PER, PG and BWR afterwards
    };
    static uint8_t data[8193] = {};
    const std::vector<Case> cases = {
        {"length 0", nullptr, [] { kora_hal_flash_program_page(0, data, 0); }, "kora_check failed", 0, true, 0},
        {"length 8193", nullptr, [] { kora_hal_flash_program_page(0, data, 8193); }, "kora_check failed", 0, true, 0},
        {"no data", nullptr, [] { kora_hal_flash_program_page(0, nullptr, 16); }, "kora_check failed", 0, true, 0},
        {"page beyond a 1 MiB part", [](sim::Board& s) { s.flash.set_size_kb(1024); },
         [] { kora_hal_flash_program_page(128, data, 16); }, "kora_check failed", 0, true, 0},
        {"erasing a page beyond a 1 MiB part", [](sim::Board& s) { s.flash.set_size_kb(1024); },
         [] { kora_hal_flash_erase(128); }, "kora_check failed", 0, true, 0},
        {"unlocking an unlocked controller",
         nullptr,
         [] {
             FLASH->NSKEYR = FLASH_KEY1;
             FLASH->NSKEYR = FLASH_KEY2;
             kora_hal_flash_erase(0);
         },
         "kora_check failed", 0, false, 0},
        {"controller stays busy", [](sim::Board& s) { s.flash.set_stuck_busy(true); },
         [] { kora_hal_flash_erase(0); }, "BSY timeout: Erase pre-op", 0, false, 0},
        {"erase error", [](sim::Board& s) { s.flash.inject_errors(FLASH_NSSR_OPERR); },
         [] { kora_hal_flash_erase(0); }, "kora_check failed", 0, false, FLASH_NSCR_PER},
        {"a failed erase leaves the page unerased",
         nullptr,
         [] {
             kora_hal_flash_program_page(1, data, 16);
             // The erase takes the error (one the erase does not check): the quad-word is then
             // programmed over old data, which the part refuses.
             sim::Board::current().flash.inject_errors(FLASH_NSSR_PROGERR);
             kora_hal_flash_program_page(1, data, 16);
         },
         "error: QW write", 1, false, FLASH_NSCR_PG},
    };
    // The old firmware in the first pages: what stops before the erase leaves it as it was.
    std::vector<uint8_t> old_firmware = pattern(2 * 8192, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Board s;
        s.flash.load(0, old_firmware);
        if (c.setup) c.setup(s);
        const auto r = on_device(s, c.body);
        EXPECT_EQ(r.outcome, sim::Outcome::Crash);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(s.flash.counters.erases, c.erases);
        const uint32_t nscr = s.flash.read(FLASH_R_BASE + offsetof(FLASH_TypeDef, NSCR), 4);
        EXPECT_EQ((nscr & FLASH_NSCR_LOCK) != 0, c.locked);
        EXPECT_EQ(nscr & (FLASH_NSCR_PER | FLASH_NSCR_PG | FLASH_NSCR_BWR), c.control);
        if (c.erases == 0) {
            EXPECT_EQ(std::memcmp(s.flash.contents().data(), old_firmware.data(), old_firmware.size()), 0);
        }
    }
}

// An error flag an earlier failed operation left set makes the controller refuse the next erase
// (PGSERR); the driver clears the flags first, as it does before programming, so the page is
// still rewritten with the new data.
TEST(Flash, StaleErrorFlagsDoNotFailTheNextErase) {
    static const std::vector<uint8_t> fresh = pattern(8192, 3);
    for (const uint32_t flag : {FLASH_NSSR_PROGERR, FLASH_NSSR_PGAERR, FLASH_NSSR_SIZERR}) {
        SCOPED_TRACE(flag);
        sim::Board s;
        s.flash.load(0, pattern(8192, 9));  // the old firmware
        const auto r = on_device(s, [flag] {
            // An erase of another page ends with the flag, one the erase does not check: it stays.
            sim::Board::current().flash.inject_errors(flag);
            kora_hal_flash_erase(5);
            kora_hal_flash_program_page(0, fresh.data(), uint16_t(fresh.size()));
        });
        EXPECT_EQ(r.outcome, sim::Outcome::Returned) << r.message;
        EXPECT_EQ(s.flash.counters.erases, 1u);  // the failed erase did not count
        EXPECT_EQ(std::memcmp(s.flash.contents().data(), fresh.data(), fresh.size()), 0);
        EXPECT_EQ(s.flash.read(FLASH_R_BASE + offsetof(FLASH_TypeDef, NSSR), 4) & FLASH_NSSR_ERRORS, 0u);
    }
}

// The busy-wait lets time run to the controller's next event instead of stepping through the
// polls; a timeout must still fire when the stepped loop would have fired it.
TEST(Flash, BusyTimeoutFiresOneSecondAfterTheWaitBegan) {
    sim::Board s;
    s.flash.set_stuck_busy(true);
    static uint64_t began;
    const auto r = on_device(s, [] {
        began = sim::Simulation::current()->now();
        kora_hal_flash_erase(0);
    });
    ASSERT_EQ(r.outcome, sim::Outcome::Crash);
    const uint64_t waited = r.cycles - began;
    EXPECT_GE(waited, sim::kCpuHz);                   // the driver's 1 s
    EXPECT_LT(waited, sim::kCpuHz + sim::kCyclesPerMs);  // plus the few polls around it
}

TEST(Flash, ModelRefusesWhatThePartRefuses) {
    sim::Board s;
    static uint32_t status[3];
    on_device(s, [] {
        FLASH->NSKEYR = FLASH_KEY1;
        FLASH->NSKEYR = FLASH_KEY2;
        stm32u5::write_memory64(FLASH_BASE, 0);  // no PG
        status[0] = FLASH->NSSR & FLASH_NSSR_ERRORS;
        FLASH->NSSR = FLASH_NSSR_ERRORS;
        FLASH->NSCR = FLASH->NSCR | FLASH_NSCR_PG;
        stm32u5::write_memory64(FLASH_BASE + 8, 0);  // not the start of a quad-word
        status[1] = FLASH->NSSR & FLASH_NSSR_ERRORS;
        FLASH->NSSR = FLASH_NSSR_ERRORS;
        for (int pass = 0; pass < 2; ++pass) {  // the same quad-word twice after one erase
            stm32u5::write_memory64(FLASH_BASE + 16, 0x1111111111111111ull);
            stm32u5::write_memory64(FLASH_BASE + 24, 0x2222222222222222ull);
            while (FLASH->NSSR & FLASH_NSSR_BSY) {
            }
        }
        status[2] = FLASH->NSSR & FLASH_NSSR_ERRORS;
    });
    EXPECT_EQ(status[0], FLASH_NSSR_PGSERR);
    EXPECT_EQ(status[1], FLASH_NSSR_PGAERR);
    EXPECT_EQ(status[2], FLASH_NSSR_PROGERR);
}

TEST(Flash, GeometryAndTheSizeFallback) {
    struct Case {
        uint16_t size_word;
        size_t end;
    };
    for (const Case& c : {Case{0, 0x08400000}, Case{0xFFFF, 0x08400000}, Case{2048, 0x08200000}}) {
        sim::Board s;
        s.flash.set_size_kb(c.size_word);
        static size_t end;
        static int16_t pages[4];
        on_device(s, [] {
            end = kora_hal_flash_get_free_end_address();
            pages[0] = kora_hal_flash_get_page_number(kora_hal_flash_get_base() - 1);
            pages[1] = kora_hal_flash_get_page_number(end);
            pages[2] = kora_hal_flash_get_page_number(kora_hal_flash_get_base() + 8191);
            pages[3] = kora_hal_flash_get_page_number(kora_hal_flash_get_base() + 8192);
        });
        EXPECT_EQ(end, c.end) << c.size_word;
        EXPECT_EQ(pages[0], -1);
        EXPECT_EQ(pages[1], -1);
        EXPECT_EQ(pages[2], 0);
        EXPECT_EQ(pages[3], 1);
    }
}

TEST(Flash, OptionBitIsClearedOnceWithAResetThenStartUpGoesOn) {
    sim::testing::TempCard card;
    sim::Board s;
    s.sd_card.insert(card.folder());
    s.flash.set_option_bytes(1u << 28 | 0xAA);
    auto first = s.run(sim::board_boot_image, 5000 * sim::kCyclesPerMs);
    EXPECT_EQ(first.outcome, sim::Outcome::Reset);
    EXPECT_EQ(s.flash.option_bytes(), 0xAAu);
    auto second = s.run(sim::board_boot_image, 5000 * sim::kCyclesPerMs);
    EXPECT_EQ(second.outcome, sim::Outcome::Settled);
    EXPECT_NE(s.log_uart.text.find("Startup complete"), std::string::npos);
}

}  // namespace
