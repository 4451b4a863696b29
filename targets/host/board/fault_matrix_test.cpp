// The fault matrix: every fault of the board's table, and the same faults where they can strike
// at other stages, injected into a full update (firmware, both co-processor images, resources)
// from a card folder or a card image, with the old firmware in flash. Each row states how the
// run ends, the updater's last status, and what is left in flash, in the co-processor and on
// the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "testing/card.h"
#include "runner/report.h"

namespace fs = std::filesystem;

namespace {

using sim::testing::bytes_pattern;
using sim::testing::write_host_file;

constexpr size_t kFirmwareBytes = 64 * 1024;

// What the last update left in /ext: its resources and the manifest that lists them, folders
// before their contents. The manifest itself is not listed: the next archive brings its own.
const std::string kOldHash = "00112233445566778899aabbccddeeff";
const std::vector<std::pair<std::string, std::string>> kOldResources = {
    {"Manifest", "V:old\nT:1600000000\nD:old\nF:" + kOldHash + ":2:old/a.bin\nD:old/deep\nF:" + kOldHash +
                     ":2:old/deep/b.bin\nF:" + kOldHash + ":2:legacy.txt\n"},
    {"old/a.bin", "a\n"},
    {"old/deep/b.bin", "b\n"},
    {"legacy.txt", "l\n"},
};
// The old objects in the order old_left names them ("/" ends a folder).
const char* const kOldObjects[] = {"Manifest", "legacy.txt", "old/", "old/a.bin", "old/deep/", "old/deep/b.bin"};
constexpr const char* kOldAll = "Manifest legacy.txt old/ old/a.bin old/deep/ old/deep/b.bin";

uint64_t ext_offset(const fs::path& image_path) {
    std::ifstream image(image_path, std::ios::binary);
    unsigned char mbr[512] = {};
    image.read(reinterpret_cast<char*>(mbr), sizeof mbr);
    const uint64_t lba = uint64_t(mbr[454 + 16]) | uint64_t(mbr[455 + 16]) << 8 | uint64_t(mbr[456 + 16]) << 16 |
                         uint64_t(mbr[457 + 16]) << 24;
    return lba * 512;
}

// An mtools command on the image's /ext: "mdir", "-/ -b ::/" gives MTOOLS_SKIP_CHECK=1 mdir -i IMAGE@@OFFSET -/ -b ::/.
std::string mtools(const std::string& tool, const fs::path& image, const std::string& arguments) {
    return "MTOOLS_SKIP_CHECK=1 " + tool + " -i " + image.string() + "@@" + std::to_string(ext_offset(image)) + " " + arguments;
}

// The package, made once, installed on a card folder and on a card image by torvane-pack.
struct Package {
    fs::path dir = fs::temp_directory_path() / ("fault-matrix-" + std::to_string(::getpid()));
    std::string firmware = bytes_pattern(kFirmwareBytes, 1), old_firmware = bytes_pattern(kFirmwareBytes, 7);
    std::string nwp = bytes_pattern(24 * 1024, 2), m4 = bytes_pattern(16 * 1024, 3);
    bool made = false;
    Package() {
        fs::remove_all(dir);
        write_host_file(dir / "fw.bin", firmware);
        write_host_file(dir / "nwp.rps", nwp);
        write_host_file(dir / "m4.rps", m4);
        write_host_file(dir / "stage.bin", "stage");
        write_host_file(dir / "res/fonts/small.fnt", bytes_pattern(9000, 4));
        write_host_file(dir / "res/strings/en.txt", "hello=Hello\n");
        const std::string pack = std::string(TORVANE_PACK_PATH) + " --name matrix --stage " + (dir / "stage.bin").string() +
                                 " --dfu-from 0x08000000:" + (dir / "fw.bin").string() + " --sil-radio-fw " +
                                 (dir / "nwp.rps").string() + " --sil-fw " + (dir / "m4.rps").string() + " --resources " +
                                 (dir / "res").string();
        made = std::system((pack + " --out " + (dir / "pkg1").string() + " --install " + (dir / "card").string() + " > " +
                            (dir / "log").string() + " 2>&1")
                               .c_str()) == 0 &&
               std::system((pack + " --out " + (dir / "pkg2").string() + " --install " + (dir / "card.img").string() + " >> " +
                            (dir / "log").string() + " 2>&1")
                               .c_str()) == 0;
        // The resources of the last update, on both cards.
        for (const auto& [name, content] : kOldResources) {
            write_host_file(dir / "card/ext" / name, content);
            write_host_file(dir / "old" / name, content);
        }
        made = made && std::system((mtools("mcopy -s", dir / "card.img",
                                           (dir / "old/old").string() + " " + (dir / "old/legacy.txt").string() + " " +
                                               (dir / "old/Manifest").string() + " ::/") +
                                    " >> " + (dir / "log").string() + " 2>&1")
                                       .c_str()) == 0;
    }
    ~Package() { fs::remove_all(dir); }
};

enum class Flash { Old, New, Neither };
enum class Card { Folder, Image };

struct Row {
    const char* name;   // a fault of the board's table, or a stage variant of one
    Card card;
    std::function<void(sim::Board&)> arm;  // a variant's own arming (null: the table's)
    sim::Outcome outcome;
    const char* status;  // the updater's last status
    Flash flash;
    bool coprocessor_installed;  // both images installed in the co-processor
    bool resources_unpacked;
    std::string old_left;  // the last update's resources still on the card (kOldObjects' order)
};

struct Result {
    sim::RunResult run;
    std::string log, status;
    std::vector<uint8_t> flash;
    bool coprocessor_installed = false;
    bool resources_unpacked = false;
    bool package_intact = false;
    std::string old_left;
};

// The old objects among `present` (paths relative to /ext, folders ending in "/"), and the old
// manifest only while /ext/Manifest is still the old one.
std::string old_objects_left(const std::function<bool(const std::string&)>& present, const std::string& manifest) {
    std::string left;
    for (const char* object : kOldObjects) {
        const bool there = std::string(object) == "Manifest" ? manifest.rfind("V:old\n", 0) == 0 : present(object);
        if (there) left += (left.empty() ? "" : " ") + std::string(object);
    }
    return left;
}

// The overall percentages the updater logged, in order.
std::vector<int> logged_percentages(const std::string& log) {
    std::vector<int> percentages;
    const std::string marker = "[I][Updater] \033[0m";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const size_t line_end = log.find("\r\n", at);
        if (line_end == std::string::npos) break;
        if (log[line_end - 1] != '%') continue;  // not a progress line
        const size_t end = line_end - 1;
        size_t digits = end;
        while (digits > at && std::isdigit(static_cast<unsigned char>(log[digits - 1]))) --digits;
        percentages.push_back(std::stoi(log.substr(digits, end - digits)));
    }
    return percentages;
}

Result run_row(const Package& p, const Row& row) {
    const fs::path card = p.dir / "run";
    fs::remove_all(card);
    fs::remove(p.dir / "run.img");
    sim::Board board;
    std::string error;
    if (row.card == Card::Folder) {
        fs::copy(p.dir / "card", card, fs::copy_options::recursive);
        EXPECT_TRUE(board.sd_card.insert(card, &error)) << error;
    } else {
        fs::copy_file(p.dir / "card.img", p.dir / "run.img");
        EXPECT_TRUE(board.sd_card.insert_image(p.dir / "run.img", &error)) << error;
    }
    board.flash.load(0, std::vector<uint8_t>(p.old_firmware.begin(), p.old_firmware.end()));
    board.siwx917.expect(true, std::vector<uint8_t>(p.nwp.begin(), p.nwp.end()));
    board.siwx917.expect(false, std::vector<uint8_t>(p.m4.begin(), p.m4.end()));
    if (row.arm) {
        row.arm(board);
    } else {
        const sim::BoardFault* fault = sim::board_fault(row.name);
        EXPECT_NE(fault, nullptr) << row.name;
        if (fault != nullptr) EXPECT_TRUE(fault->arm(board, card, &error)) << row.name << ": " << error;
    }
    Result r;
    board.log_uart.listener = [&r](const char* data, size_t size) { r.log.append(data, size); };
    board.preset_boot_record(1, 0);
    r.run = board.run(sim::board_boot_image, 600'000 * sim::kCyclesPerMs);
    bool failed = false;
    r.status = runner::last_update_status(r.log, &failed);
    r.flash = board.flash.contents();
    int installed = 0;
    for (const auto& [key, image] : board.siwx917.images()) installed += image.installed ? 1 : 0;
    r.coprocessor_installed = installed == 2;
    if (row.card == Card::Folder) {
        r.resources_unpacked = fs::exists(card / "ext/fonts/small.fnt");
        r.package_intact = fs::exists(card / "ext/update/matrix/update.json");
        std::ifstream manifest(card / "ext/Manifest", std::ios::binary);
        r.old_left = old_objects_left([&](const std::string& object) { return fs::exists(card / "ext" / object); },
                                      std::string(std::istreambuf_iterator<char>(manifest), {}));
    } else {
        // Through mtools: what a computer would find on /ext (the second partition) afterwards.
        auto output_of = [&](const std::string& tool, const std::string& arguments) {
            const std::string out = (p.dir / "mtools.txt").string();
            std::system((mtools(tool, p.dir / "run.img", arguments) + " > " + out + " 2>&1 || true").c_str());
            std::ifstream in(out, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        const std::string listing = output_of("mdir", "-/ -b ::/");
        r.resources_unpacked = listing.find("small.fnt") != std::string::npos;
        r.package_intact = listing.find("update/matrix/update.json") != std::string::npos;
        r.old_left = old_objects_left(
            [&](const std::string& object) { return listing.find("::/" + object + "\n") != std::string::npos; },
            output_of("mtype", "::/Manifest"));
    }
    return r;
}

Flash flash_state(const Package& p, const std::vector<uint8_t>& flash) {
    auto is = [&](const std::string& image) { return std::equal(image.begin(), image.end(), flash.begin(), [](char a, uint8_t b) { return uint8_t(a) == b; }); };
    return is(p.old_firmware) ? Flash::Old : is(p.firmware) ? Flash::New : Flash::Neither;
}

const char* flash_name(Flash f) { return f == Flash::Old ? "old" : f == Flash::New ? "new" : "neither"; }

TEST(FaultMatrix, EveryFaultEndsAsSpecifiedAndLeavesTheDeviceInAKnownState) {
    static const Package p;
    ASSERT_TRUE(p.made) << "torvane-pack failed";
    using sim::Outcome;
    using Call = sim::Board::CardCall;
    constexpr const char* kDone = "Restarting..., update progress: 100%";
    constexpr const char* kNoPointer = "Error: Manifest pointer error #[1-14], failed at 1%";
    // The card leaves the slot right after a file-system call on a path ending in `path_end`.
    auto pulled_after = [](Call call, const char* path_end) {
        return [call, path_end](sim::Board& b) { b.remove_card_after(call, path_end); };
    };
    const Row rows[] = {
        {"(no fault)", Card::Folder, [](sim::Board&) {}, Outcome::Reset, kDone, Flash::New, true, true, ""},
        {"(no fault)", Card::Image, [](sim::Board&) {}, Outcome::Reset, kDone, Flash::New, true, true, ""},
        {"no-pointer", Card::Folder, nullptr, Outcome::Settled, kNoPointer, Flash::Old, false, false, kOldAll},
        {"dfu-crc", Card::Folder, nullptr, Outcome::Settled, "Error: DFU file CRC mismatch #[2-98], failed at 5%", Flash::Old, false, false, kOldAll},
        {"flash-compare", Card::Folder, nullptr, Outcome::Settled, "Error: Flash compare error #[4-0], failed at 9%", Flash::Neither, false, false, kOldAll},
        // A controller that never finishes is the flash driver's fatal check: the device halts.
        {"flash-busy", Card::Folder, nullptr, Outcome::Crash, "Writing flash, update progress: 5%", Flash::Old, false, false, kOldAll},
        {"no-card", Card::Folder, nullptr, Outcome::Settled, kNoPointer, Flash::Old, false, false, kOldAll},
        {"no-card", Card::Image, nullptr, Outcome::Settled, kNoPointer, Flash::Old, false, false, kOldAll},
        {"card-crc", Card::Image, nullptr, Outcome::Settled, kNoPointer, Flash::Old, false, false, kOldAll},
        {"card-timeout", Card::Image, nullptr, Outcome::Settled, kNoPointer, Flash::Old, false, false, kOldAll},
        {"card-removed", Card::Image, nullptr, Outcome::Settled, kNoPointer, Flash::Old, false, false, kOldAll},
        // The first card write after boot is a display service's settings file: the card sticks
        // there and the storage service never reaches the package.
        {"card-stuck-write", Card::Image, nullptr, Outcome::Settled, kNoPointer, Flash::Old, false, false, kOldAll},
        {"card-program-error", Card::Image, nullptr, Outcome::Settled, kNoPointer, Flash::Old, false, false, kOldAll},
        {"card-one-bit", Card::Image, nullptr, Outcome::Reset, kDone, Flash::New, true, true, ""},
        {"card-write-error", Card::Folder, nullptr, Outcome::Reset, kDone, Flash::New, true, true, ""},  // the resources fit its allowance
        // The old resources are removed; the first new file is created and stays as far as it
        // got, and the old manifest stays to list what is gone.
        {"card-write-error at the resources", Card::Folder, [](sim::Board& b) { b.sd_card.fail_writes_after(0); }, Outcome::Settled,
         "Error: SD I/O error #[11-4], failed at 96%", Flash::New, true, true, "Manifest"},
        {"card-removed during the package check", Card::Image, [](sim::Board& b) { b.sdmmc1.faults.removed_after_blocks = 200; },
         Outcome::Settled, "Error: DFU file read error #[2-23], failed at 1%", Flash::Old, false, false, kOldAll},
        {"card-removed during the firmware write", Card::Image, [](sim::Board& b) { b.sdmmc1.faults.removed_after_blocks = 340; },
         Outcome::Settled, "Error: Flash write error #[3-25], failed at 6%", Flash::Neither, false, false, kOldAll},
        {"card-removed during the flash compare", Card::Image, [](sim::Board& b) { b.sdmmc1.faults.removed_after_blocks = 460; },
         Outcome::Settled, "Error: Flash compare error #[4-12], failed at 9%", Flash::New, false, false, kOldAll},
        // Removed at what the updater is doing: reading the package manifest, starting a CRC
        // walk, removing the first old file (stage 9), the first old folder (stage 10).
        {"card-removed as the package manifest opens", Card::Image, pulled_after(Call::Open, "update.json"),
         Outcome::Settled, "Error: Manifest load error #[1-21], failed at 1%", Flash::Old, false, false, kOldAll},
        {"card-removed as the stage file opens for its CRC", Card::Image, pulled_after(Call::Open, "stage.bin"),
         Outcome::Settled, "Error: Update stage file error #[1-81], failed at 1%", Flash::Old, false, false, kOldAll},
        {"card-removed as the stage file opens for its CRC", Card::Folder, pulled_after(Call::Open, "stage.bin"),
         Outcome::Settled, "Error: Update stage file error #[1-81], failed at 1%", Flash::Old, false, false, kOldAll},
        {"card-removed-at-crc", Card::Image, nullptr,
         Outcome::Settled, "Error: DFU file read error #[2-2], failed at 1%", Flash::Old, false, false, kOldAll},
        {"card-removed-at-crc", Card::Folder, nullptr,
         Outcome::Settled, "Error: DFU file read error #[2-2], failed at 1%", Flash::Old, false, false, kOldAll},
        {"card-removed-at-cleanup", Card::Image, nullptr,
         Outcome::Settled, "Error: SD I/O error #[9-25], failed at 94%", Flash::New, true, false,
         "Manifest legacy.txt old/ old/deep/ old/deep/b.bin"},
        {"card-removed-at-cleanup", Card::Folder, nullptr,
         Outcome::Settled, "Error: SD I/O error #[9-25], failed at 94%", Flash::New, true, false,
         "Manifest legacy.txt old/ old/deep/ old/deep/b.bin"},
        {"card-removed at the first old folder", Card::Image, pulled_after(Call::Remove, "old/deep"),
         Outcome::Settled, "Error: SD I/O error #[10-33], failed at 95%", Flash::New, true, false, "Manifest old/"},
        {"card-removed at the first old folder", Card::Folder, pulled_after(Call::Remove, "old/deep"),
         Outcome::Settled, "Error: SD I/O error #[10-33], failed at 95%", Flash::New, true, false, "Manifest old/"},
        // Found by the card failure sweeps: the card gone while a co-processor image is read for
        // its upload (the upload's own retries cannot open it again; a failure of the radio
        // image's stage below 11 % has no text of its own in the error table), and as the
        // resource archive opens before anything old is removed.
        {"card-removed as the radio image opens", Card::Image, pulled_after(Call::Open, "nwp.rps"),
         Outcome::Settled, "Error: Unknown error #[5-0], failed at 10%", Flash::New, false, false, kOldAll},
        {"card-removed as the radio image opens", Card::Folder, pulled_after(Call::Open, "nwp.rps"),
         Outcome::Settled, "Error: Unknown error #[5-0], failed at 10%", Flash::New, false, false, kOldAll},
        {"card-removed as the resource archive opens", Card::Image, pulled_after(Call::Open, ".tar"),
         Outcome::Settled, "Error: SD I/O error #[9-0], failed at 94%", Flash::New, true, false, kOldAll},
        // The charger is the power service's: the update goes on without it.
        {"charger-silent", Card::Folder, nullptr, Outcome::Reset, kDone, Flash::New, true, true, ""},
        {"charger-absent", Card::Folder, nullptr, Outcome::Reset, kDone, Flash::New, true, true, ""},
        {"917-silent", Card::Folder, nullptr, Outcome::Settled, "Error: Unknown error #[5-0], failed at 10%", Flash::New, false, false, kOldAll},
        {"917-nak", Card::Folder, nullptr, Outcome::Settled, "Error: Stack install: wait failed #[5-73], failed at 48%", Flash::New, false, false, kOldAll},
        {"917-garbage", Card::Folder, nullptr, Outcome::Reset, kDone, Flash::New, true, true, ""},
        {"917-lossy-link", Card::Folder, nullptr, Outcome::Reset, kDone, Flash::New, true, true, ""},
        {"917-install-fails", Card::Folder, nullptr, Outcome::Settled, "Error: Failed to start C2 #[6-0], failed at 61%", Flash::New, false, false, kOldAll},
        {"917-slow-install", Card::Folder, nullptr, Outcome::Settled, "Error: Failed to start C2 #[6-0], failed at 61%", Flash::New, false, false, kOldAll},
        // Replies that arrive together are each answered; a verdict right behind the last
        // acknowledgement is heard.
        {"917-back-to-back", Card::Folder, nullptr, Outcome::Reset, kDone, Flash::New, true, true, ""},
        // The baud detection gives up; the dialogue goes on at the table's rate.
        {"917-no-leader-echo", Card::Folder, nullptr, Outcome::Reset, kDone, Flash::New, true, true, ""},
        // Each attempt ends at its deadline however much the chip says.
        {"917-chatter", Card::Folder, nullptr, Outcome::Settled, "Error: Failed to start C2 #[6-0], failed at 61%", Flash::New,
         false, false, kOldAll},
    };
    // Every fault of the table has a row.
    for (const sim::BoardFault& fault : sim::board_faults()) {
        bool covered = false;
        for (const Row& row : rows) covered = covered || std::string(row.name) == fault.name;
        EXPECT_TRUE(covered) << fault.name << " has no row in the matrix";
    }
    for (const Row& row : rows) {
        const std::string what = std::string(row.name) + (row.card == Card::Image ? " (card image)" : " (card folder)");
        const Result r = run_row(p, row);
        EXPECT_EQ(r.run.outcome, row.outcome) << what << ": " << sim::outcome_name(r.run.outcome) << " " << r.run.message;
        if (row.status[0] != '\0') EXPECT_EQ(r.status, row.status) << what;
        EXPECT_EQ(flash_name(flash_state(p, r.flash)), std::string(flash_name(row.flash))) << what;
        EXPECT_EQ(r.coprocessor_installed, row.coprocessor_installed) << what;
        EXPECT_EQ(r.resources_unpacked, row.resources_unpacked) << what;
        EXPECT_EQ(r.old_left, row.old_left) << what;
        // The package is never lost, whatever happened.
        EXPECT_TRUE(r.package_intact) << what;
        // The overall percentage never goes back, not even while the package is being understood.
        const std::vector<int> shown = logged_percentages(r.log);
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << what << ": " << testing::PrintToString(shown);
    }
}

}  // namespace
