// The storage service on card images: the firmware's own FAT module under the storage API,
// repartitioning and formatting a card (checked by fsck.exfat), and the start-up's backup check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
