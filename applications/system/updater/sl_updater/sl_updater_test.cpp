// The co-processor's images through its bootloader, end to end: the image boots, finds a package
// with both images on the card, and talks to the simulated SiWx917 over USART2.
#include "system/updater/sl_updater/sl_updater.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "board/board.h"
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
};

// Packs the images with torvane-pack onto a fresh card and boots the device with `setup` applied.
Result update(bool nwp, bool m4, std::function<void(sim::Board&)> setup = nullptr) {
    sim::testing::TempCard card;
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
    command += " --install " + card.folder().string() + " > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    fs::remove_all(work);

    sim::Board s;
    s.sd_card.insert(card.folder());
    s.siwx917.expect(true, kNwp);
    s.siwx917.expect(false, kM4);
    if (setup) setup(s);
    Result r{s.run(sim::board_boot_image, 400'000 * sim::kCyclesPerMs), s.log_uart.text, "", s.siwx917.images()};
    const std::string marker = "[I][Updater] \033[0m";
    const size_t at = r.log.rfind(marker);
    if (at != std::string::npos) r.status = r.log.substr(at + marker.size(), r.log.find("\r\n", at) - at - marker.size());
    return r;
}

bool logged(const Result& r, const std::string& text) { return r.log.find(text) != std::string::npos; }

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
    EXPECT_TRUE(s5 < s6 && s6 < s5done && s5done < s7 && s7 < s8);
    EXPECT_FALSE(logged(r, "Writing 917 Radio FW, update progress: 100%"));
    EXPECT_TRUE(logged(r, "Installing 917 Radio FW, update progress:"));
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
    };
    const Case cases[] = {
        {"917-nak", false, "[E][Kermit] \033[0mNAK received", "Error: Stack install: wait failed #[5-45], failed at 33%"},
        {"917-silent", false, "[E][SlUpdater] \033[0mBaud rate auto set failed", "Error: Unknown error #[5-0], failed at 1%"},
        {"917-install-fails", true, "[E][SlUpdater] \033[0mInstall failed", "Error: 917 FW write: error #[8-0], failed at 76%"},
        {"917-slow-install", true, "[I][SlUpdater] \033[0mSetting install timeout to 15 seconds",
         "Error: 917 FW write: error #[8-0], failed at 76%"},
    };
    for (const Case& c : cases) {
        const Result r = update(!c.m4_only, c.m4_only, [&](sim::Board& s) { arm(s, c.fault); });
        EXPECT_EQ(r.run.outcome, sim::Outcome::Settled) << c.fault << ": " << r.run.message;
        EXPECT_TRUE(logged(r, c.line)) << c.fault;
        EXPECT_EQ(r.status, c.status) << c.fault;
        const char* name = c.m4_only ? "917 FW" : "917 NWP";
        EXPECT_TRUE(logged(r, std::string(name) + " update failed after all retries")) << c.fault;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            EXPECT_TRUE(logged(r, std::string(name) + " update attempt " + std::to_string(attempt) + " failed")) << c.fault;
        }
    }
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
