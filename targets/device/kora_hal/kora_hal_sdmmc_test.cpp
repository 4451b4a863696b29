// The SD/MMC host driver against the SDMMC1 and card model, on a card image.
#include "kora_hal/kora_hal_sdmmc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "stm32u5/stm32u5xx.h"
#include "testing/runtime.h"

namespace fs = std::filesystem;
using sim::testing::Runtime;

namespace {

constexpr uint32_t kSectors = 8192;  // a 4 MiB card

struct Card {
    fs::path file = fs::temp_directory_path() / ("sdmmc-" + std::to_string(::getpid()) + ".img");
    Card() {
        std::ofstream out(file, std::ios::binary);
        for (uint32_t s = 0; s < kSectors; ++s) {
            std::string sector(512, char(s));
            sector[0] = char(s >> 8);
            out << sector;
        }
    }
    ~Card() { fs::remove(file); }
};

struct Outcome {
    bool init = false;
    KoraHalSdInfo info{};
    std::vector<bool> results;
    std::vector<std::string> data;
    std::string log;
    uint64_t blocks_read = 0;
    bool alive_after = false;
    std::vector<uint8_t> ext_csd;
    // The bus as the host and the card were left by the bring-up.
    unsigned host_width = 0;
    unsigned card_width = 0;
    uint32_t card_clock_hz = 0;
    uint32_t card_clock_limit_hz = 0;  // the most the card accepts in the timing it was switched to
    bool card_high_speed = false;
    uint16_t card_rca = 0;
    bool idma_enabled = false;
    std::string image;  // the card's sectors after the run
};
Outcome g;

Outcome with_card(sim::SdmmcModel::CardKind kind, std::function<void()> body, std::function<void(sim::Board&)> setup = nullptr) {
    Card card;
    Runtime rt;
    std::string error;
    EXPECT_TRUE(rt.simulation.sd_card.insert_image(card.file, &error)) << error;
    rt.simulation.sdmmc1.kind = kind;
    if (setup) setup(rt.simulation);
    g = {};
    static std::function<void()>* current;
    current = &body;
    const auto r = rt.run([] {
        g.init = kora_hal_sdmmc_init_card();
        kora_hal_sdmmc_get_card_info(&g.info);
        (*current)();
        g.alive_after = kora_hal_sd_alive();
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    g.log = rt.log();
    g.blocks_read = rt.simulation.sdmmc1.blocks_read();
    g.ext_csd = rt.simulation.sdmmc1.ext_csd();
    g.host_width = rt.simulation.sdmmc1.bus_width();
    g.card_width = rt.simulation.sdmmc1.card_bus_width();
    g.card_clock_hz = rt.simulation.sdmmc1.card_clock_hz();
    g.card_clock_limit_hz = rt.simulation.sdmmc1.card_clock_limit_hz();
    g.card_high_speed = rt.simulation.sdmmc1.card_high_speed();
    g.card_rca = rt.simulation.sdmmc1.card_rca();
    g.idma_enabled = rt.simulation.sdmmc1.idma_enabled();
    std::ifstream in(card.file, std::ios::binary);
    g.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return g;
}

std::string expected_sector(uint32_t s) {
    std::string sector(512, char(s));
    sector[0] = char(s >> 8);
    return sector;
}

TEST(SdMmc, BringUpLearnsTheCardAndSetsTheWidestFastestBus) {
    const Outcome o = with_card(sim::SdmmcModel::CardKind::SdV2High, [] {});
    ASSERT_TRUE(o.init) << o.log;
    EXPECT_EQ(o.info.logical_block_count, kSectors);
    EXPECT_EQ(o.info.logical_block_size, 512u);
    EXPECT_EQ(o.info.card_version, KoraHalSdVersion2);
    EXPECT_EQ(o.info.card_type, KoraHalSdTypeHCXC);
    EXPECT_EQ(o.info.card_speed, KoraHalSdSpeedHigh);
    EXPECT_STREQ(o.info.product_name, "SC16G");
    EXPECT_STREQ(o.info.oem_id, "SD");
    EXPECT_EQ(o.info.product_serial_number, 0x12345678u);
    EXPECT_EQ(o.info.manufacturing_year, 2024);
    EXPECT_EQ(o.info.manufacturing_month, 6);
    // eMMC is tried first and gives way to the SD card.
    EXPECT_NE(o.log.find("MMC init failed, trying SD card"), std::string::npos);
    // Four data lines on both ends; the card offers high speed, so after the switch (CMD6) the
    // 48 MHz kernel clock runs undivided, within high speed's 50 MHz.
    EXPECT_EQ(o.host_width, 4u);
    EXPECT_EQ(o.card_width, 4u);
    EXPECT_TRUE(o.card_high_speed);
    EXPECT_EQ(o.card_clock_hz, sim::SdmmcModel::kKernelHz);
    EXPECT_LE(o.card_clock_hz, o.card_clock_limit_hz);
}

TEST(SdMmc, OlderCardsAreRecognisedByTheirAnswers) {
    struct Case {
        sim::SdmmcModel::CardKind kind;
        KoraHalSdVersion version;
        KoraHalSdType type;
    };
    for (const Case& c : {Case{sim::SdmmcModel::CardKind::SdV1, KoraHalSdVersion1, KoraHalSdTypeSC},
                          Case{sim::SdmmcModel::CardKind::SdV2Standard, KoraHalSdVersion2, KoraHalSdTypeSC}}) {
        const Outcome o = with_card(c.kind, [] {
            static uint8_t buf[512];
            g.results.push_back(kora_hal_sdmmc_read_blocks(buf, 100, 1, 1000));
            g.data.push_back(std::string(reinterpret_cast<char*>(buf), 512));
        });
        ASSERT_TRUE(o.init) << o.log;
        EXPECT_EQ(o.info.card_version, c.version);
        EXPECT_EQ(o.info.card_type, c.type);
        EXPECT_EQ(o.info.card_speed, KoraHalSdSpeedNormal);
        EXPECT_EQ(o.info.logical_block_count, kSectors);
        ASSERT_EQ(o.results.size(), 1u);
        EXPECT_TRUE(o.results[0]);
        EXPECT_EQ(o.data[0], expected_sector(100));  // byte addresses for standard capacity
        // Neither offers high speed: default speed, at most 25 MHz (48 MHz / 2).
        EXPECT_FALSE(o.card_high_speed);
        EXPECT_EQ(o.card_clock_hz, 24'000'000u);
    }
}

TEST(SdMmc, AnEmmcDeviceIsDrivenOnFourBitsAtHighSpeed) {
    const Outcome o = with_card(sim::SdmmcModel::CardKind::Emmc, [] {
            alignas(4) static uint8_t buf[2 * 512];
            g.results.push_back(kora_hal_sdmmc_read_blocks(buf, 300, 2, 1000));
            g.data.push_back(std::string(reinterpret_cast<char*>(buf), 2 * 512));
            memset(buf, 0x5A, sizeof buf);
            g.results.push_back(kora_hal_sdmmc_write_blocks(buf, kSectors - 2, 2, 1000));
            memset(buf, 0, sizeof buf);
            g.results.push_back(kora_hal_sdmmc_read_blocks(buf, kSectors - 1, 1, 1000));
            g.data.push_back(std::string(reinterpret_cast<char*>(buf), 512));
    });
    ASSERT_TRUE(o.init) << o.log;
    EXPECT_EQ(o.info.card_type, KoraHalSdTypeMMCHighCapacity);
    EXPECT_EQ(o.info.card_speed, KoraHalSdSpeedHigh);
    EXPECT_EQ(o.info.logical_block_count, kSectors);  // the EXT_CSD sector count, not the CSD
    EXPECT_STREQ(o.info.product_name, "SC16G");
    EXPECT_EQ(o.results, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(o.data[0], expected_sector(300) + expected_sector(301));  // sector addresses
    EXPECT_EQ(o.data[1], std::string(512, '\x5A'));
    EXPECT_EQ(o.log.find("MMC init failed"), std::string::npos) << o.log;
    ASSERT_EQ(o.ext_csd.size(), 512u);
    EXPECT_EQ(o.ext_csd[183], 1);  // 4-bit bus, single data rate: the 48 MHz kernel clock runs undivided
    EXPECT_EQ(o.ext_csd[185], 1);  // high-speed timing
    EXPECT_EQ(o.ext_csd[187], 1);  // the power class for 4 bits at 52 MHz
    EXPECT_EQ(o.host_width, 4u);
    EXPECT_EQ(o.card_width, 4u);
    EXPECT_EQ(o.card_clock_hz, sim::SdmmcModel::kKernelHz);
    EXPECT_TRUE(o.card_high_speed);  // HS_TIMING: up to 52 MHz
    EXPECT_NE(o.card_rca, 0u);       // the host assigned the device its address (CMD3)
}

TEST(SdMmc, ACardOfferingOnlyOneDataLineIsDrivenOnOne) {
    const Outcome o = with_card(
        sim::SdmmcModel::CardKind::SdV2High,
        [] {
            alignas(4) static uint8_t buf[2 * 512];
            g.results.push_back(kora_hal_sdmmc_read_blocks(buf, 40, 2, 1000));
            g.data.push_back(std::string(reinterpret_cast<char*>(buf), 2 * 512));
        },
        [](sim::Board& board) { board.sdmmc1.faults.one_bit_only = true; });
    ASSERT_TRUE(o.init) << o.log;
    EXPECT_EQ(o.host_width, 1u);
    EXPECT_EQ(o.card_width, 1u);
    EXPECT_EQ(o.results, (std::vector<bool>{true}));
    EXPECT_EQ(o.data[0], expected_sector(40) + expected_sector(41));
}

// What the host model refuses ends the run with a model error naming the host's register and
// field, never a crash or a silent transfer. Each case runs `body` on a fresh card; `message`
// starts the model error's text.
TEST(SdMmc, WhatTheStandardsAndTheClockTreeRefuseIsAModelError) {
    struct Case {
        const char* what;
        void (*body)();
        const char* message;
    };
    const Case cases[] = {
        {"data on lines the card was not switched to",
         [] {
             if (!kora_hal_sdmmc_init_card()) return;
             // Back to one data line on the host only: the card still drives four.
             SDMMC1->CLKCR = SDMMC1->CLKCR & ~SDMMC_CLKCR_WIDBUS_Msk;
             alignas(4) static uint8_t buf[512];
             kora_hal_sdmmc_read_blocks(buf, 7, 1, 1000);
         },
         "SDMMC1 CLKCR.WIDBUS: data on 1 lines to a card switched to 4-bit transfers"},
        // The host times the card clock from its 48 MHz kernel clock.
        {"the card powered with the kernel clock on a source that does not run",
         [] {
             RCC->CCIPR1 = RCC_CCIPR1_ICLKSEL.with(RCC->CCIPR1, stm32u5::rcc::ICLKSEL::PLL1_Q);  // PLL1 Q is not enabled
             kora_hal_sdmmc_init_card();
         },
         "SDMMC1 POWER.PWRCTRL: the card powered on with a kernel clock of 0 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card;
        Runtime rt;
        std::string error;
        ASSERT_TRUE(rt.simulation.sd_card.insert_image(card.file, &error)) << error;
        rt.simulation.expect_model_error(true);
        const auto r = rt.run(c.body);
        EXPECT_EQ(r.outcome, sim::Outcome::ModelError) << r.message << "\n" << rt.log();
        EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
    }
}

TEST(SdMmc, AWriteWhoseCardStatusShowsAnErrorFails) {
    for (const uint32_t count : {1u, 3u}) {
        static uint32_t blocks;
        blocks = count;
        const Outcome o = with_card(
            sim::SdmmcModel::CardKind::SdV2High,
            [] {
                alignas(4) static uint8_t buf[3 * 512];
                memset(buf, 0xA5, sizeof buf);
                g.results.push_back(kora_hal_sdmmc_write_blocks(buf, 50, blocks, 1000));
            },
            [](sim::Board& board) { board.sdmmc1.faults.program_error = true; });
        ASSERT_TRUE(o.init) << o.log;
        EXPECT_EQ(o.results, (std::vector<bool>{false})) << count << " blocks\n" << o.log;
        EXPECT_FALSE(o.alive_after) << count;
        ASSERT_EQ(o.image.size(), size_t(kSectors) * 512);
        for (uint32_t s = 50; s < 50 + count; ++s) EXPECT_EQ(o.image.substr(size_t(s) * 512, 512), expected_sector(s)) << s;
    }
}

TEST(SdMmc, BlockReadsAtTheEdgesAndThroughTheBounceBuffer) {
    const Outcome o = with_card(sim::SdmmcModel::CardKind::SdV2High, [] {
        alignas(4) static uint8_t buf[4 * 512 + 4];
        g.results.push_back(kora_hal_sdmmc_read_blocks(buf, 0, 0, 1000));                // nothing asked
        g.results.push_back(kora_hal_sdmmc_read_blocks(buf, kSectors - 4, 4, 1000));     // up to the last block
        g.data.push_back(std::string(reinterpret_cast<char*>(buf), 4 * 512));
        g.results.push_back(kora_hal_sdmmc_read_blocks(buf, kSectors - 3, 4, 1000));     // one block too far
        g.results.push_back(kora_hal_sdmmc_read_blocks(buf + 2, 10, 3, 1000));           // 2 bytes past a boundary
        g.data.push_back(std::string(reinterpret_cast<char*>(buf + 2), 3 * 512));
    });
    ASSERT_TRUE(o.init) << o.log;
    EXPECT_EQ(o.results, (std::vector<bool>{true, true, false, true}));
    std::string last_four;
    for (uint32_t s = kSectors - 4; s < kSectors; ++s) last_four += expected_sector(s);
    EXPECT_EQ(o.data[0], last_four);
    EXPECT_EQ(o.data[1], expected_sector(10) + expected_sector(11) + expected_sector(12));
    EXPECT_NE(o.log.find("[E][KoraHalSDMMC] \033[0mAddress out of range"), std::string::npos);
    EXPECT_EQ(o.blocks_read, 4u + 3u);
    EXPECT_TRUE(o.alive_after);
}

TEST(SdMmc, WritesLandOnTheCardAndAFailedOneMarksItNotAlive) {
    Card check;
    const Outcome o = with_card(
        sim::SdmmcModel::CardKind::SdV2High,
        [] {
            alignas(4) static uint8_t block[2 * 512];
            for (int i = 0; i < 1024; ++i) block[i] = uint8_t(i * 3);
            g.results.push_back(kora_hal_sdmmc_write_blocks(block, 20, 2, 1000));
            alignas(4) static uint8_t back[2 * 512];
            g.results.push_back(kora_hal_sdmmc_read_blocks(back, 20, 2, 1000));
            g.data.push_back(std::string(reinterpret_cast<char*>(back), 1024));
            g.results.push_back(kora_hal_sdmmc_write_blocks(block, 30, 2, 1000));  // the card's writes fail now
        },
        [](sim::Board& board) { board.sd_card.fail_writes_after(1024); });
    ASSERT_TRUE(o.init) << o.log;
    EXPECT_EQ(o.results, (std::vector<bool>{true, true, false}));
    std::string expected(1024, '\0');
    for (int i = 0; i < 1024; ++i) expected[size_t(i)] = char(i * 3);
    EXPECT_EQ(o.data[0], expected);
    EXPECT_NE(o.log.find("DMA operation error"), std::string::npos) << o.log;
    EXPECT_FALSE(o.alive_after);
}

}  // namespace

namespace {

void arm_fault(sim::Board& board, const char* name) {
    std::string error;
    ASSERT_TRUE(sim::board_fault(name)->arm(board, {}, &error)) << error;
}

TEST(SdMmc, CardFaultsEndInTheirErrorsAndLeaveTheCardNotAlive) {
    struct Case {
        const char* fault;
        bool init;
        const char* log;
    };
    const Case cases[] = {
        {"no-card", false, "[E][KoraHalSDMMC] \033[0mSD card init failed"},
        {"card-crc", true, "DMA operation error 0x00000002 for 2 blocks at 0x00000005"},
        {"card-timeout", true, "DMA operation error 0x00000008 for 2 blocks at 0x00000005"},
        {"card-stuck-write", true, "DMA operation timeout for 1 blocks at 0x00000007"},
        {"card-removed", true, "for 2 blocks at 0x00000005"},
    };
    for (const Case& c : cases) {
        static const Case* current;
        current = &c;
        const Outcome o = with_card(
            sim::SdmmcModel::CardKind::SdV2High,
            [] {
                if (!g.init) return;
                alignas(4) static uint8_t buf[64 * 512];
                if (std::string(current->fault) == "card-removed") {
                    g.results.push_back(kora_hal_sdmmc_read_blocks(buf, 100, 64, 200));  // the 64 blocks that move
                }
                if (std::string(current->fault) == "card-stuck-write") {
                    g.results.push_back(kora_hal_sdmmc_write_blocks(buf, 7, 1, 200));
                } else {
                    g.results.push_back(kora_hal_sdmmc_read_blocks(buf, 5, 2, 200));
                }
            },
            [&](sim::Board& board) { arm_fault(board, c.fault); });
        EXPECT_EQ(o.init, c.init) << c.fault;
        EXPECT_NE(o.log.find(c.log), std::string::npos) << c.fault << "\n" << o.log;
        if (c.init) {
            ASSERT_FALSE(o.results.empty()) << c.fault;
            EXPECT_FALSE(o.results.back()) << c.fault;
        }
        EXPECT_FALSE(o.alive_after) << c.fault;
        EXPECT_FALSE(o.idma_enabled) << c.fault;  // a failed or timed-out transfer leaves the DMA off
    }
}

}  // namespace
