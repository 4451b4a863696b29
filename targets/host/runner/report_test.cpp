// The runner's report and the board's card faults on hostile packages: they never abort and
// never reach outside the card.
#include "runner/report.h"

#include <gtest/gtest.h>

#include "board/board.h"
#include "dfuse.h"
#include "testing/card.h"

using sim::testing::TempCard;

namespace {

// The card fault that changes the package's DfuSe file, from the board's fault table.
const sim::BoardFault& dfu_crc() { return *sim::board_fault("dfu-crc"); }

void install(const TempCard& card, const std::string& dfu_path) {
    card.write(card.ext("update/pkg/update.json"), "{\"version\": 1, \"updater_dfu\": \"" + dfu_path + "\"}");
    card.write(card.ext(".sys_update.txt"), "/ext/update/pkg/update.json");
}

TEST(RunnerReport, HostilePackagePathsNeitherAbortNorLeaveTheCard) {
    const std::string firmware = dfuse::build({{0x08000000, std::string(4000, 'F')}});
    struct Case {
        const char* what;
        std::string dfu_path;
        std::function<void(const TempCard&)> setup;
    };
    const Case cases[] = {
        {"a folder named as the DfuSe file", "fw.dfu",
         [](const TempCard& card) { std::filesystem::create_directories(card.ext("update/pkg/fw.dfu")); }},
        {"a path out of the card", "../../../../sentinel.txt", nullptr},
        {"a link out of the card", "fw.dfu",
         [](const TempCard& card) { std::filesystem::create_symlink(card.sentinel(), card.ext("update/pkg/fw.dfu")); }},
        {"only slashes", "///", nullptr},
    };
    for (const Case& c : cases) {
        TempCard card;
        install(card, c.dfu_path);
        if (c.setup) c.setup(card);
        sim::Board simulation;
        std::string error;
        EXPECT_FALSE(dfu_crc().arm(simulation, card.folder(), &error)) << c.what;
        EXPECT_FALSE(runner::compare_flash_with_package(simulation, card.folder()).empty()) << c.what;
        EXPECT_TRUE(card.sentinel_untouched()) << c.what;
    }
    // The fault does act on a package inside the card.
    TempCard card;
    install(card, "fw.dfu");
    card.write(card.ext("update/pkg/fw.dfu"), firmware);
    sim::Board simulation;
    std::string error;
    EXPECT_TRUE(dfu_crc().arm(simulation, card.folder(), &error)) << error;
    EXPECT_NE(card.read(card.ext("update/pkg/fw.dfu")), firmware);
}

}  // namespace
