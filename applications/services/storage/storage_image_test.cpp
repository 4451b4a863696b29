// The storage service on card images: the firmware's own FAT module under the storage API,
// repartitioning and formatting a card (checked by fsck.exfat), the start-up's backup check,
// hostile partition tables, and an update whose resource archive names itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kora/core/record.h"
#include "services/storage/storage.h"
#include "testing/runtime.h"

namespace fs = std::filesystem;
using sim::testing::Runtime;

namespace {

struct ImageDir {
    fs::path dir = fs::temp_directory_path() / ("storage-image-" + std::to_string(::getpid()));
    ImageDir() {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~ImageDir() { fs::remove_all(dir); }
    int sh(const std::string& command) const {
        return std::system(("cd " + dir.string() + " && (" + command + ") > log 2>&1").c_str());
    }
    std::string log() const {
        std::ifstream in(dir / "log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

Storage* g_storage;

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Where partition `index` (0-based) of the card image's table starts, in bytes.
uint64_t partition_offset(const fs::path& image, int index) {
    const std::string mbr = file_bytes(image).substr(0, 512);
    const auto* e = reinterpret_cast<const unsigned char*>(mbr.data()) + 446 + 16 * index;
    return (uint64_t(e[8]) | uint64_t(e[9]) << 8 | uint64_t(e[10]) << 16 | uint64_t(e[11]) << 24) * 512;
}

// The updater's last status line on the debug log.
std::string last_status(const std::string& log) {
    const std::string marker = "[I][Updater] \033[0m";
    const size_t at = log.rfind(marker);
    if (at == std::string::npos) return "";
    return log.substr(at + marker.size(), log.find("\r\n", at) - at - marker.size());
}

sim::RunResult with_storage_on(const fs::path& image, Runtime& rt, std::function<void()> body) {
    rt.with_storage = true;
    std::string error;
    EXPECT_TRUE(rt.simulation.sd_card.insert_image(image, &error)) << error;
    static std::function<void()>* current;
    current = &body;
    return rt.run([] {
        g_storage = static_cast<Storage*>(kora_record_open("storage"));
        (*current)();
        kora_record_close("storage");
    });
}

TEST(StorageImage, RepartitionedAndFormattedCardsPassTheChecker) {
    ImageDir d;
    // A card of 400 MiB with a partition table made by torvane-pack (FAT16 /bkp, FAT32 /ext).
    std::ofstream(d.dir / "stage.bin") << "stage";
    ASSERT_EQ(d.sh(std::string(TORVANE_PACK_PATH) + " --out pkg --name p --stage stage.bin --install card.img && truncate -s 400M card.img"),
              0)
        << d.log();
    static FS_Error results[5];
    static std::string label;
    Runtime rt;
    const auto r = with_storage_on(d.dir / "card.img", rt, [] {
        storage_backup_read_only(g_storage, false);
        results[0] = storage_sd_make_partitions(g_storage);
        results[1] = storage_sd_format(g_storage, "/ext");
        File* f = storage_file_alloc(g_storage);
        results[2] = storage_file_open(f, "/ext/after the format.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS) ? FSE_OK
                                                                                                       : storage_file_get_error(f);
        storage_file_write(f, "written", 7);
        storage_file_close(f);
        results[3] = storage_file_open(f, "/ext/after the format.txt", FSAM_READ, FSOM_OPEN_EXISTING) ? FSE_OK : FSE_NOT_EXIST;
        char buf[16] = {};
        storage_file_read(f, buf, sizeof buf - 1);
        storage_file_close(f);
        results[4] = std::string(buf) == "written" ? FSE_OK : FSE_INTERNAL;
        storage_file_free(f);
        SDInfo info{};
        storage_sd_info(g_storage, "/ext", &info);
        label = info.label;
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message << "\n" << rt.log();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i], FSE_OK) << i << "\n" << rt.log();
    EXPECT_EQ(label, "TORVANE SD");  // FAT labels are upper case
    // The backup partition (256 MiB from 1 MiB, exFAT from the repartition) and the main one
    // (the rest, formatted again: FAT32 at this size), each checked.
    EXPECT_EQ(d.sh("dd if=card.img of=p1.img bs=1M skip=1 count=256 conv=sparse && fsck.exfat -n p1.img"), 0) << d.log();
    EXPECT_EQ(d.sh("dd if=card.img of=p2.img bs=1M skip=257 conv=sparse && fsck.fat -n p2.img"), 0) << d.log();
}

TEST(StorageImage, AnOldPartitionTableWithABigBackupPartitionLeavesExtUnmounted) {
    ImageDir d;
    // 800 MiB: a 700 MiB first partition, as an old partition table had it.
    ASSERT_EQ(d.sh("truncate -s 800M card.img && "
                   "printf '\\000\\000\\000\\000\\014\\000\\000\\000\\000\\010\\000\\000\\000\\340\\025\\000' | "
                   "dd of=card.img bs=1 seek=446 conv=notrunc && "
                   "printf '\\000\\000\\000\\000\\014\\000\\000\\000\\000\\350\\025\\000\\000\\030\\003\\000' | "
                   "dd of=card.img bs=1 seek=462 conv=notrunc && printf '\\125\\252' | dd of=card.img bs=1 seek=510 conv=notrunc && "
                   "mkfs.fat -F 32 --offset 2048 card.img 716800 && mkfs.fat -F 32 --offset 1435648 card.img 101376"),
              0)
        << d.log();
    static FS_Error status;
    Runtime rt;
    const auto r = with_storage_on(d.dir / "card.img", rt, [] { status = storage_sd_status(g_storage, "/ext"); });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_EQ(status, FSE_NOT_READY);
    EXPECT_NE(rt.log().find("Backup partition is too big, probably old partition table, size: 69"), std::string::npos)
        << rt.log();
}

// One entry of a card image's partition table: FAT32 (LBA) unless `type` says otherwise.
struct TableEntry {
    uint32_t start = 0;
    uint32_t sectors = 0;
    uint8_t type = 0x0C;
};

void write_partition_table(const fs::path& image, const std::vector<TableEntry>& entries) {
    std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char mbr[512] = {};
    for (size_t i = 0; i < entries.size(); ++i) {
        unsigned char* e = mbr + 446 + 16 * i;
        e[4] = entries[i].type;
        for (int b = 0; b < 4; ++b) {
            e[8 + b] = uint8_t(entries[i].start >> (8 * b));
            e[12 + b] = uint8_t(entries[i].sectors >> (8 * b));
        }
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    out.write(reinterpret_cast<const char*>(mbr), sizeof mbr);
}

// Partition tables whose volumes share sectors or leave the card. A volume of such a table is
// refused at mount, so nothing the firmware writes can land in another volume's files: here the
// backup volume's BACKUP.BIN, which /bkp's first 6 MiB hold. The whole image stays as it was.
TEST(StorageImage, PartitionsThatOverlapOrLeaveTheCardAreRefusedAtMount) {
    constexpr uint32_t kCard = 32 * 2048;  // sectors
    struct Case {
        const char* name;
        std::vector<TableEntry> table;  // /bkp, /ext, any others
        bool ext_first;                 // /ext formatted before /bkp (it lies before it)
        bool bkp_mounts, ext_mounts;
        const char* log;  // the start-up's line for the refused volume
    };
    const TableEntry bkp{2048, 20480}, ext{22528, kCard - 22528};
    const Case cases[] = {
        {"side by side", {bkp, ext}, false, true, true, nullptr},
        {"/ext starts inside /bkp", {bkp, {12288, kCard - 12288}}, false, false, false, "Backup mount failed: not ready"},
        {"/bkp starts inside /ext", {{22528, 20480}, {2048, 30720}}, true, false, false, "Backup mount failed: not ready"},
        {"/ext holds all of /bkp", {{22528, 20480}, {2048, kCard - 2048}}, true, false, false, "Backup mount failed: not ready"},
        {"a third partition inside /ext", {bkp, ext, {50000, 5000}}, false, true, false, "External mount failed: not ready"},
        {"/ext past the card's end", {bkp, {22528, kCard - 22528 + 1}}, false, true, false, "External mount failed: not ready"},
        {"/ext of no sectors", {bkp, {22528, 0}}, false, true, false, "External mount failed: not ready"},
        {"/bkp from sector 0, over the table", {{0, 20480}, ext}, false, false, false, "Backup mount failed: not ready"},
    };
    for (const Case& c : cases) {
        ImageDir d;
        d.sh("head -c 6291456 /dev/zero | tr '\\000' 'B' > BACKUP.BIN && truncate -s 32M card.img");
        write_partition_table(d.dir / "card.img", c.table);
        auto format = [&](const TableEntry& p, bool with_backup) {
            if (p.start == 0 || p.sectors == 0) return;
            const uint32_t sectors = std::min(p.sectors, kCard - p.start);
            std::string command = "mkfs.fat --offset " + std::to_string(p.start) + " card.img " + std::to_string(sectors / 2);
            if (with_backup) {
                command += " && MTOOLS_SKIP_CHECK=1 mcopy -i card.img@@" + std::to_string(uint64_t(p.start) * 512) +
                           " BACKUP.BIN ::/BACKUP.BIN";
            }
            ASSERT_EQ(d.sh(command), 0) << c.name << "\n" << d.log();
        };
        if (c.ext_first) format(c.table[1], false);
        format(c.table[0], true);
        if (!c.ext_first) format(c.table[1], false);
        const std::string before = file_bytes(d.dir / "card.img");

        static FS_Error bkp_status, ext_status, written;
        Runtime rt;
        const auto r = with_storage_on(d.dir / "card.img", rt, [] {
            bkp_status = storage_sd_status(g_storage, "/bkp");
            ext_status = storage_sd_status(g_storage, "/ext");
            File* f = storage_file_alloc(g_storage);
            written = FSE_INTERNAL;
            if (storage_file_open(f, "/ext/written by the device.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
                const std::string data(64 * 1024, 'W');
                written = storage_file_write(f, data.data(), data.size()) == data.size() ? FSE_OK : storage_file_get_error(f);
            } else {
                written = storage_file_get_error(f);
            }
            storage_file_free(f);
        });
        rt.simulation.sd_card.eject();
        EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << c.name << ": " << r.message;
        EXPECT_EQ(int(bkp_status), int(c.bkp_mounts ? FSE_OK : FSE_NOT_READY)) << c.name;
        EXPECT_EQ(int(ext_status), int(c.ext_mounts ? FSE_OK : FSE_NOT_READY)) << c.name;
        if (c.ext_mounts) {
            EXPECT_EQ(int(written), int(FSE_OK)) << c.name;
            const std::string ext_at = "card.img@@" + std::to_string(uint64_t(c.table[1].start) * 512);
            const std::string bkp_at = "card.img@@" + std::to_string(uint64_t(c.table[0].start) * 512);
            EXPECT_EQ(d.sh("export MTOOLS_SKIP_CHECK=1 && mcopy -n -i " + bkp_at + " ::/BACKUP.BIN after.bin && cmp after.bin BACKUP.BIN"
                           " && mdir -i " + ext_at + " '::/written by the device.bin'"),
                      0)
                << c.name << "\n" << d.log();
        } else {
            EXPECT_EQ(int(written), int(FSE_NOT_READY)) << c.name;
            EXPECT_TRUE(file_bytes(d.dir / "card.img") == before) << c.name << ": the image changed";
            EXPECT_NE(rt.log().find(c.log), std::string::npos) << c.name << "\n" << rt.log();
        }
    }
}

// A realistic card (old firmware in flash, old resources on /ext, the package) whose resource
// archive holds a member with the archive's own path in another case: unpacking it would open
// the archive for writing while the worker reads it. The update ends on the resource stage's
// error, the archive as it was, instead of the worker waiting for a close that never comes.
TEST(StorageImage, AResourceMemberNamingItsOwnArchiveEndsTheUpdateWithAnError) {
    ImageDir d;
    std::string firmware(20000, '\0'), old_firmware(3 * 8192, '\0');
    for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = char(i * 13 + 1);
    for (size_t i = 0; i < old_firmware.size(); ++i) old_firmware[i] = char(i * 7 + 3);
    std::ofstream(d.dir / "fw.bin", std::ios::binary) << firmware;
    std::ofstream(d.dir / "stage.bin") << "stage";
    std::ofstream(d.dir / "Manifest") << "V:old\nT:0\nD:old\nF:" << std::string(32, '0') << ":3:old/a.txt\n";
    ASSERT_EQ(d.sh("mkdir -p staging/fonts staging/update/own old && printf font > staging/fonts/a.fnt && "
                   "printf 'not the archive' > staging/update/own/RESOURCES.TAR && printf late > staging/zz.txt && "
                   "tar --format=ustar -cf resources.tar -C staging fonts update zz.txt && printf old > old/a.txt && " +
                   std::string(TORVANE_PACK_PATH) +
                   " --out pkg --name own --stage stage.bin --dfu-from 0x08000000:fw.bin --resources resources.tar"
                   " --install card.img"),
              0)
        << d.log();
    const std::string ext = (d.dir / "card.img").string() + "@@" + std::to_string(partition_offset(d.dir / "card.img", 1));
    ASSERT_EQ(d.sh("export MTOOLS_SKIP_CHECK=1 && mcopy -i " + ext + " Manifest ::/Manifest && mcopy -s -i " + ext + " old ::/"),
              0)
        << d.log();
    const std::string archive = file_bytes(d.dir / "resources.tar");

    sim::Board board;
    std::string error;
    ASSERT_TRUE(board.sd_card.insert_image(d.dir / "card.img", &error)) << error;
    board.flash.load(0, std::vector<uint8_t>(old_firmware.begin(), old_firmware.end()));
    board.preset_boot_record(1, 0);
    std::string log;
    board.log_uart.listener = [&log](const char* data, size_t size) { log.append(data, size); };
    const sim::RunResult r = board.run(sim::board_boot_image, 120'000 * sim::kCyclesPerMs);
    board.sd_card.eject();

    EXPECT_EQ(r.outcome, sim::Outcome::Settled) << r.message << "\n" << last_status(log);
    EXPECT_EQ(last_status(log).rfind("Error: SD I/O error #[11-", 0), 0u) << last_status(log);
    EXPECT_NE(log.find("Failed to open '/ext/update/own/RESOURCES.TAR'"), std::string::npos) << log;
    // Flash holds the new firmware (its stage came first); the archive is byte for byte the
    // package's; the old resources were removed and the members before the bad one unpacked.
    EXPECT_EQ(std::string(board.flash.contents().begin(), board.flash.contents().begin() + firmware.size()), firmware);
    ASSERT_EQ(d.sh("export MTOOLS_SKIP_CHECK=1 && mcopy -n -i " + ext + " ::/update/own/resources.tar after.tar && "
                   "mcopy -n -i " + ext + " ::/fonts/a.fnt a.fnt && ! mdir -i " + ext + " ::/old/a.txt && "
                   "! mdir -i " + ext + " ::/zz.txt"),
              0)
        << d.log();
    EXPECT_EQ(file_bytes(d.dir / "after.tar"), archive);
    EXPECT_EQ(file_bytes(d.dir / "a.fnt"), "font");
}

}  // namespace
