// The runner's report and the board's card faults on hostile packages: they never abort and
// never reach outside the card.
#include "runner/report.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "board/board.h"
#include "board/card_package.h"
#include "dfuse.h"
#include "tarball.h"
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

namespace {

// A card image's /ext, copied out with mtools, is what the report's checks read.
TEST(RunnerReport, ACardImageIsCheckedThroughACopyOfItsExt) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("report-image-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "res");
    std::ofstream(dir / "fw.bin", std::ios::binary) << std::string(3000, 'F');
    std::ofstream(dir / "stage.bin") << "stage";
    std::ofstream(dir / "res" / "a.txt") << "resource";
    const std::string pack = std::string(TORVANE_PACK_PATH) + " --name img --stage " + (dir / "stage.bin").string() +
                             " --dfu-from 0x08000000:" + (dir / "fw.bin").string() + " --resources " + (dir / "res").string() +
                             " --out " + (dir / "pkg").string() + " --install " + (dir / "card.img").string() + " > /dev/null";
    ASSERT_EQ(std::system(pack.c_str()), 0);
    std::string error;
    ASSERT_TRUE(sim::card_image_view(dir / "card.img", dir / "view", &error)) << error;
    EXPECT_EQ(sim::read_card_file(sim::package_firmware(dir / "view")), sim::read_card_file(dir / "pkg" / "firmware.dfu"));
    EXPECT_FALSE(sim::package_part(dir / "view", "updater_resources").empty());
    // Not a FAT volume: an error, nothing read.
    std::ofstream(dir / "zeros.img", std::ios::binary) << std::string(1 << 20, '\0');
    EXPECT_FALSE(sim::card_image_view(dir / "zeros.img", dir / "view2", &error));
    EXPECT_NE(error.find("mtools"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// The firmware of the last update, in flash when every run starts.
const std::vector<uint8_t> kOldFirmware(3 * 8192 + 100, 0x5C);
const std::string kStage = "updater stage";

// A package on the card as the main firmware leaves it: manifest, stage file, the given parts.
void place_package(const TempCard& card, const std::string& dfu, const std::string& resources = "") {
    std::string manifest = "{\"version\": 1, \"target\": " + std::to_string(TORVANE_HW_TARGET) +
                           ", \"updater_stage\": \"stage.bin\", \"updater_stage_crc32\": " +
                           std::to_string(dfuse::crc32_of(kStage));
    if (!dfu.empty()) {
        manifest += ", \"updater_dfu\": \"fw.dfu\"";
        card.write(card.ext("update/pkg/fw.dfu"), dfu);
    }
    if (!resources.empty()) {
        manifest += ", \"updater_resources\": \"res.tar\"";
        card.write(card.ext("update/pkg/res.tar"), resources);
    }
    card.write(card.ext("update/pkg/update.json"), manifest + "}");
    card.write(card.ext("update/pkg/stage.bin"), kStage);
    card.write(card.ext(".sys_update.txt"), "/ext/update/pkg/update.json");
}

// Boots the image with the old firmware in flash and the card in its slot, until it resets or settles.
sim::Outcome run_update(sim::Board& s, const TempCard& card) {
    s.sd_card.insert(card.folder());
    s.flash.load(0, kOldFirmware);
    return s.run(sim::board_boot_image, 120'000 * sim::kCyclesPerMs).outcome;
}

TEST(RunnerReport, FlashVerdictCountsWrittenAndSkippedElementsAndNeverMatchesARefusedFile) {
    const std::string firmware(20000, 'F');
    struct Case {
        const char* what;
        std::string dfu;
        sim::Outcome outcome;
        std::string verdict;
    };
    const Case cases[] = {
        {"an element for another memory beside the firmware",
         dfuse::build({{0x20000000, "ram"}, {0x08000000, firmware}}), sim::Outcome::Reset,
         "matches the package's firmware (20000 bytes in 1 element written, 1 element outside flash skipped)"},
        {"an element running past the end of flash",
         dfuse::build({{0x08000000, firmware}, {0x083FE000, std::string(16384, 'E')}}), sim::Outcome::Settled,
         "not compared: the device refuses the package's DfuSe file: an element lies partly outside the flash "
         "(offset 20293)"},
    };
    for (const Case& c : cases) {
        TempCard card;
        place_package(card, c.dfu);
        sim::Board s;
        EXPECT_EQ(run_update(s, card), c.outcome) << c.what;
        EXPECT_EQ(runner::compare_flash_with_package(s, card.folder()), c.verdict) << c.what;
    }
}

}  // namespace
