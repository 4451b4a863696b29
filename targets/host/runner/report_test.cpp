// The runner's report and the board's card faults on hostile packages: they never abort and
// never reach outside the card.
#include "runner/report.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "board/board.h"
#include "board/card_package.h"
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

// ---- resources: the verdict follows the device's reader and the card's name rules ----------

// Runs `script` with sh in a fresh folder of its own and returns the bytes of the x.tar it leaves.
std::string tar_made_by(const std::string& script) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("report-tar-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string command = "cd '" + folder.string() + "' && (" + script + ") > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << script;
    const std::string archive = sim::read_card_file(folder / "x.tar");
    std::filesystem::remove_all(folder);
    return archive;
}

// A member's size field replaced by `field` (12 bytes), its header checksum made right again.
std::string with_size_field(std::string archive, size_t header_at, const std::string& field) {
    archive.replace(header_at + 124, 12, field);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? unsigned(' ') : uint8_t(archive[header_at + i]);
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    archive.replace(header_at + 148, 8, std::string(checksum, 6) + std::string("\0 ", 2));
    return archive;
}

TEST(RunnerReport, ResourcesVerdictFollowsTheDevicesReaderAndTheCardsNameRules) {
    struct Case {
        const char* what;
        std::function<std::string(const TempCard&)> archive;
        bool broken_firmware;  // the update fails before the resources
        std::string verdict;
    };
    const Case cases[] = {
        {"an absolute member name (the sentinel beside the card)",
         [](const TempCard& card) {
             return tar_made_by("echo ok > ok.txt && tar --absolute-names -cf x.tar ok.txt " + card.sentinel().string());
         },
         false, "1 file written and matching the package's archive (3 bytes), 1 member not extracted as on the device, "
                "0 old files removed"},
        {"a member up and out of the destination",
         [](const TempCard&) {
             return tar_made_by("mkdir -p in && echo up > up.txt && echo ok > in/ok.txt && "
                                      "tar --absolute-names -C in -cf x.tar ok.txt ../up.txt");
         },
         false, "1 file written and matching the package's archive (3 bytes), 1 member not extracted as on the device, "
                "0 old files removed"},
        {"a name with trailing dots, which the card would change: refused whole",
         [](const TempCard&) {
             return tar_made_by("printf dots > 'notes..' && tar -cf x.tar 'notes..'");
         },
         false, "not unpacked: the device refuses the archive (a name the card cannot hold as given (control characters "
                "or \"*:<>?|\\, a name ending in '.' or ' ', a leading ' ', or a file named as the destination "
                "folder), member 'notes..' at offset 0), 0 old files removed"},
        {"the same file three times, once in other case: the last one stays",
         [](const TempCard&) {
             return tar_made_by("mkdir -p 1 2 3 && printf one > 1/a.txt && printf two > 2/a.txt && "
                                      "printf three > 3/A.TXT && tar -C 1 -cf x.tar a.txt && tar -C 2 -rf x.tar a.txt && "
                                      "tar -C 3 -rf x.tar A.TXT");
         },
         false, "1 file written and matching the package's archive (5 bytes), 0 members not extracted as on the device, "
                "0 old files removed"},
        {"an empty member the device never wrote",
         [](const TempCard&) {
             return tar_made_by(": > empty.txt && tar -cf x.tar empty.txt");
         },
         true, "DIFFERS from the package's archive at /ext/empty.txt (missing)"},
        {"a size field that is not a number, after a good member: refused whole",
         [](const TempCard&) {
             const std::string tar = tar_made_by("echo ok > ok.txt && echo bad > bad.txt && tar -cf x.tar ok.txt bad.txt");
             return with_size_field(tar, 1024, std::string("0000000000z") + '\0');
         },
         false, "not unpacked: the device refuses the archive (a header number is malformed, or a size or position is "
                "beyond 4 GiB at offset 1024), 0 old files removed"},
    };
    for (const Case& c : cases) {
        TempCard card;
        const std::string archive = c.archive(card);
        ASSERT_FALSE(archive.empty()) << c.what;
        std::string dfu = dfuse::build({{0x08000000, std::string(3000, 'F')}});
        if (c.broken_firmware) dfu[400] ^= 1;
        place_package(card, dfu, archive);
        const std::vector<std::string> before = runner::ext_files(card.folder());
        sim::Board s;
        run_update(s, card);
        EXPECT_EQ(runner::check_resources(card.folder(), before), c.verdict) << c.what;
        EXPECT_TRUE(card.sentinel_untouched()) << c.what;
    }
}

// An archive made of a folder with "tar -C dir -cf x.tar ." names its members "./…": whatever the
// device makes of them, the report reads them the same way and never calls the device wrong.
TEST(RunnerReport, ResourcesVerdictAgreesWithTheDeviceOnADotFolderArchive) {
    TempCard card;
    const std::string archive = tar_made_by("mkdir -p d/sub && printf a > d/a.txt && printf bb > d/sub/b.txt && "
                                            "tar -C d -cf x.tar .");
    place_package(card, dfuse::build({{0x08000000, std::string(3000, 'F')}}), archive);
    const std::vector<std::string> before = runner::ext_files(card.folder());
    sim::Board s;
    const sim::Outcome outcome = run_update(s, card);
    const std::string verdict = runner::check_resources(card.folder(), before);
    EXPECT_EQ(verdict.find("DIFFERS"), std::string::npos) << verdict;
    // The device's unpack went through exactly when the report expects it to.
    EXPECT_EQ(outcome == sim::Outcome::Reset, verdict.find("the device stops") == std::string::npos)
        << verdict << "\n" << s.log_uart.text;
}

}  // namespace
