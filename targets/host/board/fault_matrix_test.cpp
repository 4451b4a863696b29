// The fault matrix: every fault of the board's table, and the same faults where they can strike
// at other stages, injected into a full update (firmware, both co-processor images, resources)
// from a card folder or a card image, with the old firmware in flash. Each row states how the
// run ends, the updater's last status, and what is left in flash, in the co-processor and on
// the card.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "runner/report.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kFirmwareBytes = 64 * 1024;

std::string bytes_pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = char(((i + seed) * 2654435761u) >> 24);
    return s;
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The package, made once, installed on a card folder and on a card image by torvane-pack.
struct Package {
    fs::path dir = fs::temp_directory_path() / ("fault-matrix-" + std::to_string(::getpid()));
    std::string firmware = bytes_pattern(kFirmwareBytes, 1), old_firmware = bytes_pattern(kFirmwareBytes, 7);
    std::string nwp = bytes_pattern(24 * 1024, 2), m4 = bytes_pattern(16 * 1024, 3);
    bool made = false;
    Package() {
        fs::remove_all(dir);
        write_file(dir / "fw.bin", firmware);
        write_file(dir / "nwp.rps", nwp);
        write_file(dir / "m4.rps", m4);
        write_file(dir / "stage.bin", "stage");
        write_file(dir / "res/fonts/small.fnt", bytes_pattern(9000, 4));
        write_file(dir / "res/strings/en.txt", "hello=Hello\n");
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
};

struct Result {
    sim::RunResult run;
    std::string log, status;
    std::vector<uint8_t> flash;
    bool coprocessor_installed = false;
    bool resources_unpacked = false;
    bool package_intact = false;
};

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
    } else {
        // Through mtools: what a computer would find on /ext (the second partition) afterwards.
        std::ifstream image(p.dir / "run.img", std::ios::binary);
        unsigned char mbr[512] = {};
        image.read(reinterpret_cast<char*>(mbr), sizeof mbr);
        const uint64_t lba = uint64_t(mbr[454 + 16]) | uint64_t(mbr[455 + 16]) << 8 | uint64_t(mbr[456 + 16]) << 16 |
                             uint64_t(mbr[457 + 16]) << 24;
        const std::string out = (p.dir / "mdir.txt").string();
        std::system(("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + (p.dir / "run.img").string() + "@@" + std::to_string(lba * 512) +
                     " ::/ > " + out + " 2>&1 || true")
                        .c_str());
        std::ifstream in(out);
        const std::string listing(std::istreambuf_iterator<char>(in), {});
        r.resources_unpacked = listing.find("small.fnt") != std::string::npos;
        r.package_intact = listing.find("update/matrix/update.json") != std::string::npos;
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
    constexpr const char* kDone = "Restarting..., update progress: 98%";
    constexpr const char* kNoPointer = "Error: Manifest pointer error #[1-14], failed at 1%";
    const Row rows[] = {
        {"(no fault)", Card::Folder, [](sim::Board&) {}, Outcome::Reset, kDone, Flash::New, true, true},
        {"(no fault)", Card::Image, [](sim::Board&) {}, Outcome::Reset, kDone, Flash::New, true, true},
        {"no-pointer", Card::Folder, nullptr, Outcome::Settled, kNoPointer, Flash::Old, false, false},
        {"dfu-crc", Card::Folder, nullptr, Outcome::Settled, "Error: DFU file CRC mismatch #[2-98], failed at 5%", Flash::Old, false, false},
        {"flash-compare", Card::Folder, nullptr, Outcome::Settled, "Error: Flash compare error #[4-0], failed at 9%", Flash::Neither, false, false},
        // A controller that never finishes is the flash driver's fatal check: the device halts.
        {"flash-busy", Card::Folder, nullptr, Outcome::Crash, "Writing flash, update progress: 5%", Flash::Old, false, false},
        {"no-card", Card::Folder, nullptr, Outcome::Settled, kNoPointer, Flash::Old, false, false},
        {"no-card", Card::Image, nullptr, Outcome::Settled, kNoPointer, Flash::Old, false, false},
        {"card-crc", Card::Image, nullptr, Outcome::Settled, kNoPointer, Flash::Old, false, false},
        {"card-timeout", Card::Image, nullptr, Outcome::Settled, kNoPointer, Flash::Old, false, false},
        {"card-removed", Card::Image, nullptr, Outcome::Settled, kNoPointer, Flash::Old, false, false},
        // The first card write after boot is a display service's settings file: the card sticks
        // there and the storage service never reaches the package.
        {"card-stuck-write", Card::Image, nullptr, Outcome::Settled, kNoPointer, Flash::Old, false, false},
        {"card-write-error", Card::Folder, nullptr, Outcome::Reset, kDone, Flash::New, true, true},  // the resources fit its allowance
        // The first resource file is created and stays as far as it got.
        {"card-write-error at the resources", Card::Folder, [](sim::Board& b) { b.sd_card.fail_writes_after(0); }, Outcome::Settled,
         "Error: SD I/O error #[11-4], failed at 96%", Flash::New, true, true},
        {"card-removed during the package check", Card::Image, [](sim::Board& b) { b.sdmmc1.faults.removed_after_blocks = 200; },
         Outcome::Settled, "Error: DFU file read error #[2-23], failed at 1%", Flash::Old, false, false},
        {"card-removed during the firmware write", Card::Image, [](sim::Board& b) { b.sdmmc1.faults.removed_after_blocks = 340; },
         Outcome::Settled, "Error: Flash write error #[3-25], failed at 6%", Flash::Neither, false, false},
        {"card-removed during the flash compare", Card::Image, [](sim::Board& b) { b.sdmmc1.faults.removed_after_blocks = 460; },
         Outcome::Settled, "Error: Flash compare error #[4-12], failed at 9%", Flash::New, false, false},
        // The charger is the power service's: the update goes on without it.
        {"charger-silent", Card::Folder, nullptr, Outcome::Reset, kDone, Flash::New, true, true},
        {"charger-absent", Card::Folder, nullptr, Outcome::Reset, kDone, Flash::New, true, true},
        {"917-silent", Card::Folder, nullptr, Outcome::Settled, "Error: Unknown error #[5-0], failed at 10%", Flash::New, false, false},
        {"917-nak", Card::Folder, nullptr, Outcome::Settled, "Error: Stack install: wait failed #[5-73], failed at 48%", Flash::New, false, false},
        {"917-garbage", Card::Folder, nullptr, Outcome::Reset, kDone, Flash::New, true, true},
        {"917-lossy-link", Card::Folder, nullptr, Outcome::Reset, kDone, Flash::New, true, true},
        {"917-install-fails", Card::Folder, nullptr, Outcome::Settled, "Error: Failed to start C2 #[6-0], failed at 61%", Flash::New, false, false},
        {"917-slow-install", Card::Folder, nullptr, Outcome::Settled, "Error: Failed to start C2 #[6-0], failed at 61%", Flash::New, false, false},
        // Replies that arrive together are each answered; a verdict right behind the last
        // acknowledgement is heard.
        {"917-back-to-back", Card::Folder, nullptr, Outcome::Reset, kDone, Flash::New, true, true},
        // The baud detection gives up; the dialogue goes on at the table's rate.
        {"917-no-leader-echo", Card::Folder, nullptr, Outcome::Reset, kDone, Flash::New, true, true},
        // Each attempt ends at its deadline however much the chip says.
        {"917-chatter", Card::Folder, nullptr, Outcome::Settled, "Error: Failed to start C2 #[6-0], failed at 61%", Flash::New, false, false},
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
        // The package is never lost, whatever happened.
        EXPECT_TRUE(r.package_intact) << what;
    }
}

}  // namespace
