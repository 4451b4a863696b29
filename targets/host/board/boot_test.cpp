// The image boots on the simulated device: the boot log as it leaves the debug UART.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "board/board.h"
#include "firmware_applications/applications.h"
#include "runner/report.h"
#include "testing/card.h"
#include "sim/simulation.h"

namespace {

TEST(Boot, ImageLogsVersionBootModeAndStartup) {
    sim::testing::TempCard card;
    sim::Board s;
    ASSERT_TRUE(s.sd_card.insert(card.folder()));
    auto r = s.run(sim::board_boot_image, 5'000 * sim::kCyclesPerMs);
    EXPECT_EQ(r.outcome, sim::Outcome::Settled);  // the failed update leaves the services idling
    const std::string& log = s.log_uart.text;
    EXPECT_TRUE(std::regex_search(log, std::regex("^0 \033\\[0;32m\\[I\\]\\[Torvane\\] \033\\[0m\r\n\tFirmware version:\t1\\.1\\.[0-9]+\r\n"
                                                  "\tBuild date:\t\t[0-9-]+\r\n\tGit Commit:\t\t[0-9a-f]+ \\([0-9]+\\)( \\(dirty\\))?\r\n"
                                                  "\tGit Branch:\t\t.+\r\n")))
        << log;
    EXPECT_NE(log.find("[I][Torvane] \033[0mBoot mode 0\r\n"), std::string::npos);
    EXPECT_NE(log.find("[I][SvcStartup] \033[0mStarting " + std::to_string(TORVANE_SERVICES_COUNT) + " services\r\n"),
              std::string::npos);
    EXPECT_EQ(log.find("[E][Storage]"), std::string::npos) << "storage starts without errors on a good card";
    // Without a package on the card the updater stops at the pointer and the device keeps running.
    EXPECT_NE(log.find("Error: Manifest pointer error"), std::string::npos);
    EXPECT_NE(log.find("[I][Torvane] \033[0mStartup complete\r\n"), std::string::npos);
    // Each line costs its time on the 230400-baud line: the lines' ticks move on.
    EXPECT_EQ(log.find("\n0 ", 10), std::string::npos);
}

TEST(Boot, BootModeOfThePresetRecordIsReported) {
    sim::Board s;
    s.preset_boot_record(1, 1);
    s.run(sim::board_boot_image, 5'000 * sim::kCyclesPerMs);
    const std::string& log = s.log_uart.text;
    EXPECT_NE(log.find("Boot mode 1\r\n"), std::string::npos);
}

// The log's times are the kernel's tick; a line's first character leaves the device right after
// its time is taken. Through the whole demonstration update (a 200 KiB firmware image written page
// by page, both co-processor images, the resources) every line's time stays within a tick or two
// of the device time at which it left, measured from where the tick stands at the first line.
TEST(Boot, LogTimesKeepDeviceTimeThroughAWholeUpdate) {
    namespace fs = std::filesystem;
    const fs::path work = fs::temp_directory_path() / ("log-times-" + std::to_string(::getpid()));
    fs::remove_all(work);
    const std::string make = std::string(TORVANE_DEMO_PACKAGE) + " " + work.string() + " folder " + TORVANE_PACK_PATH +
                             " > /dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    sim::Board s;
    ASSERT_TRUE(s.sd_card.insert(work / "card"));
    runner::expect_package_images(s, work / "card");
    struct Line {
        uint64_t left_at;  // device time of the line's first character at the terminal
        std::string text;
    };
    std::vector<Line> lines;
    bool line_start = true;
    s.log_uart.listener = [&](const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (line_start) lines.push_back({s.now(), ""});
            lines.back().text.push_back(data[i]);
            line_start = data[i] == '\n';
        }
    };
    const auto r = s.run(sim::board_boot_image, 60'000 * sim::kCyclesPerMs);
    fs::remove_all(work);
    ASSERT_EQ(r.outcome, sim::Outcome::Reset) << r.message;
    // Device time in whole ms minus the line's tick: the tick starts with the scheduler, shortly
    // after reset, so the first line sets where it stands.
    int64_t first_lag = -1;
    size_t stamped = 0;
    for (const Line& line : lines) {
        size_t digits = 0;
        while (digits < line.text.size() && std::isdigit(static_cast<unsigned char>(line.text[digits]))) ++digits;
        if (digits == 0 || digits >= line.text.size() || line.text[digits] != ' ') continue;  // the banner's own lines
        ++stamped;
        const int64_t lag = int64_t(line.left_at / sim::kCyclesPerMs) - std::stoll(line.text.substr(0, digits));
        if (first_lag < 0) first_lag = lag;
        ASSERT_GE(lag, 0) << "the tick ran ahead of device time at " << line.left_at << ": " << line.text;
        ASSERT_LE(lag, first_lag + 2) << "the tick fell behind device time by " << lag << " ms (" << first_lag
                                      << " at the first line) at: " << line.text;
    }
    EXPECT_GT(stamped, 100u);
    EXPECT_NE(s.log_uart.text.find("Restarting..., update progress: 100%"), std::string::npos);
}

}  // namespace
