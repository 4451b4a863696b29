// The co-processor's images through its bootloader, end to end: the image boots, finds a package
// with both images on the card, and talks to the simulated SiWx917 over USART2.
#include "system/updater/sl_updater/sl_updater.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "board/board.h"
#include "kora/core/memmgr_heap.h"
#include "testing/card.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> image_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(gen());
    // A stretch of padding as images have: every byte of it quoted on the wire.
    for (size_t i = n / 2; i < n / 2 + 600 && i < n; ++i) v[i] = 0;
    return v;
}

const std::vector<uint8_t> kNwp = image_bytes(40'000, 7);
const std::vector<uint8_t> kM4 = image_bytes(24'000, 8);

struct Result {
    sim::RunResult run;
    std::string log;
    std::string status;
    std::map<std::pair<char, char>, sim::Siwx917Model::Image> images;
    size_t heap_peak = 0;  // the most of the device heap in use at once
    std::vector<double> link_rates;  // the rates USART2 ran at, in order
    uint64_t frames_cut = 0;         // frames USART2 lost by being switched off mid-frame
};

enum class CardKind { Folder, Image };

// Packs the images with torvane-pack onto a fresh card (a card folder, or a card image whose
// blocks the firmware's own FAT module reads through the SD/MMC host) and boots the device with
// `setup` applied.
Result update(bool nwp, bool m4, std::function<void(sim::Board&)> setup = nullptr, CardKind kind = CardKind::Folder) {
    sim::testing::TempCard card;
    const fs::path image = card.folder().parent_path() / "card.img";
    const fs::path work = card.folder().parent_path() / "work";
    fs::create_directories(work);
    auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
        std::ofstream(work / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    write("nwp.rps", kNwp);
    write("m4.rps", kM4);
    std::ofstream(work / "stage.bin") << "stage";
    std::string command = std::string(TORVANE_PACK_PATH) + " --out " + (work / "pkg").string() + " --name co --stage " +
                          (work / "stage.bin").string();
    if (nwp) command += " --sil-radio-fw " + (work / "nwp.rps").string();
    if (m4) command += " --sil-fw " + (work / "m4.rps").string();
    command += " --install " + (kind == CardKind::Image ? image : card.folder()).string() + " > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    fs::remove_all(work);

    sim::Board s;
    std::string error;
    if (kind == CardKind::Image) {
        EXPECT_TRUE(s.sd_card.insert_image(image, &error)) << error;
    } else {
        EXPECT_TRUE(s.sd_card.insert(card.folder(), &error)) << error;
    }
    s.siwx917.expect(true, kNwp);
    s.siwx917.expect(false, kM4);
    if (setup) setup(s);
    Result r{s.run(sim::board_boot_image, 400'000 * sim::kCyclesPerMs), s.log_uart.text, "", s.siwx917.images(),
             memmgr_heap_region_size() - xPortGetMinimumEverFreeHeapSize(), s.usart2.rates(), s.usart2.frames_aborted()};
    const std::string marker = "[I][Updater] \033[0m";
    const size_t at = r.log.rfind(marker);
    if (at != std::string::npos) r.status = r.log.substr(at + marker.size(), r.log.find("\r\n", at) - at - marker.size());
    return r;
}

bool logged(const Result& r, const std::string& text) { return r.log.find(text) != std::string::npos; }

size_t count(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// The percentages of the updater's "<status>, update progress: N%" lines in `log`, in order.
std::vector<int> percentages(const std::string& log, const std::string& status) {
    std::vector<int> found;
    const std::string key = status + ", update progress: ";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        found.push_back(std::atoi(log.c_str() + at + key.size()));
    }
    return found;
}

void arm(sim::Board& board, const char* fault) {
    std::string error;
    ASSERT_TRUE(sim::board_fault(fault)->arm(board, {}, &error)) << error;
}

TEST(CoprocessorUpdate, BothImagesInstallThroughTheBootloaderDialogue) {
    const Result r = update(true, true);
    ASSERT_EQ(r.run.outcome, sim::Outcome::Reset) << r.run.message << "\n" << r.log;
    EXPECT_EQ(r.status, "Restarting..., update progress: 100%");
    const auto& nwp = r.images.at({'B', '0'});
    const auto& m4 = r.images.at({'4', '1'});
    EXPECT_EQ(nwp.data, kNwp);
    EXPECT_EQ(m4.data, kM4);
    EXPECT_TRUE(nwp.installed && m4.installed);
    EXPECT_EQ(nwp.baud, 921600u);
    EXPECT_EQ(nwp.attempts, 1u);
    EXPECT_EQ(nwp.file_name, "FIRMWA.RPS");
    // NWP answers B then 0, M4 answers 4 then 1; the link goes to 921600 both times.
    for (const char* line : {"Image type set to: B", "Image slot set to: 0", "Image type set to: 4", "Image slot set to: 1",
                             "UART Baud Rate speed request sent: 4", "BL baud rate set to 921600",
                             "[I][UpdateTask] \033[0m917 NWP flashed", "[I][UpdateTask] \033[0m917 FW flashed",
                             "[W][SlUpdater] \033[0mInstall success"}) {
        EXPECT_TRUE(logged(r, line)) << line;
    }
    // Stages 5 to 8 in order; the upload never shows 100 % before the install.
    const size_t s5 = r.log.find("Stage 5, progress 0"), s6 = r.log.find("Stage 6, progress 0"),
                 s5done = r.log.find("Stage 5, progress 100"), s7 = r.log.find("Stage 7, progress 0"),
                 s8 = r.log.find("Stage 8, progress 0");
    ASSERT_NE(s8, std::string::npos);
    EXPECT_TRUE(s5 < s6 && s6 < s5done && s5done < s7 && s7 < s8);
    // The upload's reports stay below what the stage at 100 % makes of the whole update, which
    // is where the install stage starts.
    const std::vector<int> uploading = percentages(r.log.substr(s5, s6 - s5), "Writing 917 Radio FW");
    const std::vector<int> installing = percentages(r.log.substr(s6), "Installing 917 Radio FW");
    ASSERT_GE(uploading.size(), 5u);  // one report per data packet
    ASSERT_FALSE(installing.empty());
    EXPECT_LT(uploading.back(), installing.front());
    EXPECT_GT(uploading.back(), uploading.front());
}

// The port's divider takes a new rate only while the port is off: the link must really go from
// the menu's 115200 to the table's 921600 (and the chip's answer fine-tune it), with no frame cut
// off by switching the port off under it and no write the chip would ignore.
TEST(CoprocessorUpdate, TheLinkReallyChangesToTheTableRateUnderTheUsartRules) {
    const Result r = update(true, false);
    ASSERT_EQ(r.run.outcome, sim::Outcome::Reset) << r.run.message;
    EXPECT_TRUE(r.images.at({'B', '0'}).installed);
    ASSERT_GE(r.link_rates.size(), 2u);
    EXPECT_NEAR(r.link_rates[0], 115200.0, 115200 * 0.01);
    bool fast = false;
    for (double rate : r.link_rates) fast = fast || std::abs(rate - 921600.0) < 921600 * 0.02;
    EXPECT_TRUE(fast) << "the link never ran at 921600";
    EXPECT_NEAR(r.link_rates.back(), 921600.0, 921600 * 0.02);
    EXPECT_EQ(r.frames_cut, 0u);
    EXPECT_TRUE(logged(r, "Baud rate auto set 9")) << "the chip's answer was not measured";
}

TEST(CoprocessorUpdate, ALossyFastLinkFailsTheFirstAttemptAndTheSecondRunsSlower) {
    const Result r = update(true, false, [](sim::Board& s) { arm(s, "917-lossy-link"); });
    ASSERT_EQ(r.run.outcome, sim::Outcome::Reset) << r.run.message;
    const auto& nwp = r.images.at({'B', '0'});
    EXPECT_TRUE(nwp.installed);
    EXPECT_EQ(nwp.data, kNwp);
    EXPECT_EQ(nwp.baud, 460800u);
    EXPECT_EQ(nwp.attempts, 2u);
    EXPECT_TRUE(logged(r, "[W][UpdateTask] \033[0m917 NWP update attempt 1 failed"));
    EXPECT_TRUE(logged(r, "Attempt 2/3 for 917 NWP update (baud_throttle_ratio: 1)"));
    EXPECT_TRUE(logged(r, "UART Baud Rate speed request sent: 3"));
}

TEST(CoprocessorUpdate, EveryFaultEndsInItsLogLineAndErrorText) {
    struct Case {
        const char* fault;
        bool m4_only;
        const char* line;    // what the dialogue says about it
        const char* status;  // the update's final text
        bool uploads;        // every attempt sends the image (the chip counts the transfers)
        bool complete;       // and the chip receives it whole
    };
    const Case cases[] = {
        {"917-nak", false, "[E][Kermit] \033[0mNAK received", "Error: Stack install: wait failed #[5-45], failed at 33%", true, false},
        {"917-silent", false, "[E][SlUpdater] \033[0mBaud rate auto set failed", "Error: Unknown error #[5-0], failed at 1%", false, false},
        {"917-install-fails", true, "[E][SlUpdater] \033[0mInstall failed", "Error: 917 FW write: error #[8-0], failed at 76%", true, true},
        {"917-slow-install", true, "[I][SlUpdater] \033[0mSetting install timeout to 15 seconds",
         "Error: 917 FW write: error #[8-0], failed at 76%", true, true},
    };
    for (const Case& c : cases) {
        const Result r = update(!c.m4_only, c.m4_only, [&](sim::Board& s) { arm(s, c.fault); });
        EXPECT_EQ(r.run.outcome, sim::Outcome::Settled) << c.fault << ": " << r.run.message;
        EXPECT_TRUE(logged(r, c.line)) << c.fault;
        EXPECT_EQ(r.status, c.status) << c.fault;
        const auto image = r.images.find(c.m4_only ? std::pair('4', '1') : std::pair('B', '0'));
        if (c.uploads) {
            // Three transfers at falling speeds: the table's first three rates.
            ASSERT_NE(image, r.images.end()) << c.fault;
            EXPECT_EQ(image->second.bauds, (std::vector<uint32_t>{921600, 460800, 230400})) << c.fault;
            EXPECT_EQ(image->second.complete, c.complete) << c.fault;
            EXPECT_FALSE(image->second.installed) << c.fault;
        } else {
            EXPECT_EQ(image, r.images.end()) << c.fault;
        }
        const char* name = c.m4_only ? "917 FW" : "917 NWP";
        EXPECT_TRUE(logged(r, std::string(name) + " update failed after all retries")) << c.fault;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            EXPECT_TRUE(logged(r, std::string(name) + " update attempt " + std::to_string(attempt) + " failed")) << c.fault;
        }
    }
}

// A chip that answers quickly: every reply is heard however it falls into received chunks.
TEST(CoprocessorUpdate, AnswersThatFollowEachOtherAtOnceAreAllHeard) {
    struct Case {
        const char* what;
        std::function<void(sim::Board&)> setup;
    };
    const Case cases[] = {
        // "Baud Rate was updated successfully!" and "Enter Next Command" in one breath.
        {"menu prompt right behind the speed confirmation", [](sim::Board& s) { s.siwx917.faults.back_to_back = true; }},
        // Nothing between the last acknowledgement and the verdict: the verdict arrives alone,
        // with nothing after it.
        {"verdict as the first words after the upload", [](sim::Board& s) { s.siwx917.faults.quiet_install = true; }},
        // The verdict right behind the last acknowledgement, in the same chunk.
        {"verdict in the chunk of the last acknowledgement",
         [](sim::Board& s) {
             s.siwx917.faults.quiet_install = true;
             s.siwx917.faults.install_cycles = 1;
         }},
        {"917-back-to-back", [](sim::Board& s) { arm(s, "917-back-to-back"); }},
    };
    for (const Case& c : cases) {
        const Result r = update(true, true, c.setup);
        EXPECT_EQ(r.run.outcome, sim::Outcome::Reset) << c.what << ": " << r.run.message;
        EXPECT_EQ(r.status, "Restarting..., update progress: 100%") << c.what;
        for (const auto key : {std::pair('B', '0'), std::pair('4', '1')}) {
            if (r.images.count(key) == 0) {
                ADD_FAILURE() << c.what << ": the chip received no image " << key.first;
                continue;
            }
            const sim::Siwx917Model::Image& image = r.images.at(key);
            EXPECT_TRUE(image.complete && image.installed) << c.what << " " << key.first;
            EXPECT_EQ(image.data, key.first == 'B' ? kNwp : kM4) << c.what;
            EXPECT_EQ(image.attempts, 1u) << c.what << " " << key.first;
        }
        EXPECT_FALSE(logged(r, "Watchdog expired")) << c.what;
        EXPECT_EQ(count(r.log, "[W][SlUpdater] \033[0mInstall success"), 2u) << c.what;
    }
}

// The chip's answer to the leader at the new rate is what the baud detection measures; without
// it the detection gives up after its time limit, and the dialogue goes on at the table's rate.
TEST(CoprocessorUpdate, AFailedBaudDetectionLeavesTheLinkAtTheTableRate) {
    const Result r = update(true, true, [](sim::Board& s) { arm(s, "917-no-leader-echo"); });
    ASSERT_EQ(r.run.outcome, sim::Outcome::Reset) << r.run.message << "\n" << r.log;
    EXPECT_EQ(r.status, "Restarting..., update progress: 100%");
    EXPECT_EQ(count(r.log, "[E][SlUpdater] \033[0mBaud rate auto set failed"), 2u);
    EXPECT_FALSE(logged(r, "Watchdog expired"));
    for (const auto key : {std::pair('B', '0'), std::pair('4', '1')}) {
        const sim::Siwx917Model::Image& image = r.images.at(key);
        EXPECT_TRUE(image.installed) << key.first;
        EXPECT_EQ(image.bauds, std::vector<uint32_t>{921600}) << key.first;
    }
}

// A card that fails while the image is read: the attempt ends with the card's error, the chip
// is told with an error packet and keeps what it got as incomplete; nothing is installed.
TEST(CoprocessorUpdate, ACardReadErrorDuringTheUploadFailsTheAttempt) {
    const Result r = update(
        true, true,
        [](sim::Board& s) {
            s.siwx917.on_data_packet = [&s](uint32_t packet) {
                if (packet == 2) s.sdmmc1.faults.crc_on_read = true;
            };
        },
        CardKind::Image);
    EXPECT_EQ(r.run.outcome, sim::Outcome::Settled) << r.run.message;
    ASSERT_EQ(r.images.size(), 1u);  // the application image is never tried
    const sim::Siwx917Model::Image& nwp = r.images.at({'B', '0'});
    EXPECT_EQ(nwp.attempts, 1u);  // the later attempts cannot open the file
    EXPECT_FALSE(nwp.complete);
    EXPECT_FALSE(nwp.installed);
    ASSERT_LT(nwp.data.size(), kNwp.size());
    EXPECT_GE(nwp.data.size(), 3u * 4000);  // three data packets arrived
    EXPECT_TRUE(std::equal(nwp.data.begin(), nwp.data.end(), kNwp.begin()));
    const std::string card_error = "[E][Kermit] \033[0mFile read failed: ";
    ASSERT_TRUE(logged(r, card_error)) << r.log;
    const size_t at = r.log.find(card_error) + card_error.size();
    const std::string text = r.log.substr(at, r.log.find("\r\n", at) - at);
    EXPECT_EQ(nwp.error, "the sender's error packet: " + text);
    EXPECT_TRUE(logged(r, "[E][SlUpdater] \033[0mKermit error"));
    EXPECT_FALSE(logged(r, "EOF packet"));
    // The later attempts fail at the start of the write stage, which is what the status's code
    // shows; the overall percentage stays where the first attempt took it (it never goes back).
    EXPECT_EQ(r.status, "Error: Unknown error #[5-0], failed at 21%");
    EXPECT_TRUE(logged(r, "917 NWP update failed after all retries"));
}

// A chip that never stops printing and never gives its verdict: each attempt ends at its
// deadline, whatever the chip says, and the received text stays small.
TEST(CoprocessorUpdate, AChipThatNeverStopsTalkingCannotStallTheUpdate) {
    const Result r = update(true, false, [](sim::Board& s) { arm(s, "917-chatter"); });
    ASSERT_EQ(r.run.outcome, sim::Outcome::Settled) << r.run.message;
    EXPECT_EQ(r.status, "Error: Failed to start C2 #[6-0], failed at 73%");
    const sim::Siwx917Model::Image& nwp = r.images.at({'B', '0'});
    EXPECT_EQ(nwp.bauds, (std::vector<uint32_t>{921600, 460800, 230400}));
    EXPECT_TRUE(nwp.complete);
    EXPECT_FALSE(nwp.installed);
    EXPECT_EQ(count(r.log, "[W][SlUpdater] \033[0mAttempt deadline passed"), 3u);
    EXPECT_FALSE(logged(r, "Watchdog expired"));
    const Result quiet = update(true, false);
    EXPECT_LT(r.heap_peak, quiet.heap_peak + 1024);
}

TEST(CoprocessorUpdate, NoiseOnTheLineDoesNotDerailTheDialogue) {
    const Result r = update(false, true, [](sim::Board& s) { arm(s, "917-garbage"); });
    ASSERT_EQ(r.run.outcome, sim::Outcome::Reset) << r.run.message;
    EXPECT_TRUE(r.images.at({'4', '1'}).installed);
    EXPECT_EQ(r.images.at({'4', '1'}).attempts, 1u);
}

TEST(CoprocessorUpdate, AnImageThatIsNotTheCardsIsRefusedByTheChip) {
    const Result r = update(false, true, [](sim::Board& s) { s.siwx917.expect(false, std::vector<uint8_t>(10, 1)); });
    EXPECT_EQ(r.run.outcome, sim::Outcome::Settled);
    EXPECT_TRUE(logged(r, "[E][SlUpdater] \033[0mInstall failed"));
    EXPECT_FALSE(r.images.at({'4', '1'}).installed);
}

}  // namespace
