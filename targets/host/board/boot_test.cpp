// The image boots on the simulated device: the boot log as it leaves the debug UART.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "board/board.h"
#include "firmware_applications/applications.h"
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

}  // namespace
