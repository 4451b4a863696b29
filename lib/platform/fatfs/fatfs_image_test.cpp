// The FAT module on card images made and checked by Debian's tools: mkfs.fat makes FAT12/16/32
// volumes, mtools puts files on them and reads back what the firmware wrote, fsck.fat checks
// every volume the firmware touched or formatted. Damaged images end in errors, never a crash.
#include "ff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "card_image.h"
#include "fatfs/sd_diskio.h"
#include "kora_hal/kora_hal_sdmmc.h"
#include "testing/runtime.h"

namespace fs = std::filesystem;
using sim::testing::Runtime;

namespace {

struct Image {
    fs::path dir;
    fs::path file;
    explicit Image(const std::string& name) {
        dir = fs::temp_directory_path() / ("fatimg-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "card.img";
    }
    ~Image() { fs::remove_all(dir); }
    int sh(const std::string& command) const {
        return std::system(("cd " + dir.string() + " && (" + command + ") > log 2>&1").c_str());
    }
    std::string log() const {
        std::ifstream in(dir / "log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + size_t(seed) * 7) >> 3);
    return s;
}

// Runs `body` on the device with `image` in the slot and the SD driver linked as "0:/".
sim::RunResult on_card(const Image& image, std::function<void()> body) {
    Runtime rt;
    std::string error;
    EXPECT_TRUE(rt.simulation.sd_card.insert_image(image.file, &error)) << error;
    static std::function<void()>* current;
    current = &body;
    const auto r = rt.run([] {
        EXPECT_TRUE(kora_hal_sdmmc_init_card());  // as the storage service brings the card up
        char path[4];
        fatfs_init(path, 0);
        (*current)();
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message << "\n" << rt.log();
    return r;
}

std::string read_file(const char* path) {
    FIL f;
    if (f_open(&f, path, FA_READ) != FR_OK) return "<cannot open>";
    std::string out;
    char buf[700];
    UINT got = 0;
    while (f_read(&f, buf, sizeof buf, &got) == FR_OK && got > 0) out.append(buf, got);
    f_close(&f);
    return out;
}

FRESULT write_file(const char* path, const std::string& content) {
    FIL f;
    FRESULT r = f_open(&f, path, FA_WRITE | FA_CREATE_ALWAYS);
    if (r != FR_OK) return r;
    UINT written = 0;
    r = f_write(&f, content.data(), UINT(content.size()), &written);
    if (r == FR_OK && written != content.size()) r = FR_DENIED;
    const FRESULT c = f_close(&f);
    return r != FR_OK ? r : c;
}

const std::string kLongName = "A file with a long, Mixed-Case name and spaces.bin";

TEST(FatImage, VolumesMadeByMkfsFatAreReadAndWrittenAndStayClean) {
    struct Case {
        const char* name;
        const char* mkfs;
        BYTE type;
    };
    const Case cases[] = {
        {"fat12", "truncate -s 2M card.img && mkfs.fat -F 12 -n TORVANE card.img", FS_FAT12},
        {"fat16", "truncate -s 40M card.img && mkfs.fat -F 16 -n TORVANE card.img", FS_FAT16},
        {"fat32", "truncate -s 80M card.img && mkfs.fat -F 32 -s 1 -n TORVANE card.img", FS_FAT32},
    };
    for (const Case& c : cases) {
        Image image(c.name);
        const std::string big = pattern(300'000, 1);
        {
            std::ofstream(image.dir / "big.bin", std::ios::binary) << big;
            std::ofstream(image.dir / "long.bin", std::ios::binary) << "long name content";
        }
        ASSERT_EQ(image.sh(std::string(c.mkfs) + " && mmd -i card.img ::/deep ::/deep/er && mcopy -i card.img big.bin ::/deep/er/BIG.BIN"
                                                  " && mcopy -i card.img long.bin '::/" + kLongName + "'"),
                  0)
            << image.log();
        static const Case* cc;
        static std::string got_big, got_long, listing;
        static BYTE type;
        static FRESULT results[6];
        cc = &c;
        listing.clear();
        on_card(image, [] {
            static FATFS fs;
            results[0] = f_mount(&fs, "0:/", 1);
            type = fs.fs_type;
            got_big = read_file("0:/deep/er/big.bin");  // names match without regard to case
            got_long = read_file(("0:/" + kLongName).c_str());
            DIR d;
            FILINFO info;
            if (f_opendir(&d, "0:/") == FR_OK) {
                while (f_readdir(&d, &info) == FR_OK && info.fname[0] != '\0') listing += std::string(info.fname) + "|";
                f_closedir(&d);
            }
            results[1] = f_mkdir("0:/new folder with a long name");
            results[2] = write_file("0:/new folder with a long name/written by the device.txt", pattern(70'000, 2));
            results[3] = f_unlink(("0:/" + kLongName).c_str());
            results[4] = write_file("0:/deep/er/BIG.BIN", "shorter now");
            results[5] = f_mount(nullptr, "0:/", 0);
        });
        EXPECT_EQ(results[0], FR_OK) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(got_big, big) << c.name;
        EXPECT_EQ(got_long, "long name content") << c.name;
        EXPECT_NE(listing.find(kLongName + "|"), std::string::npos) << c.name << ": " << listing;
        EXPECT_NE(listing.find("deep|"), std::string::npos) << c.name << ": " << listing;
        for (int i = 1; i < 6; ++i) EXPECT_EQ(results[i], FR_OK) << c.name << " step " << i;
        // Debian's checker finds nothing wrong, and mtools reads what the device wrote.
        EXPECT_EQ(image.sh("fsck.fat -n card.img"), 0) << c.name << "\n" << image.log();
        ASSERT_EQ(image.sh("mcopy -n -i card.img '::/new folder with a long name/written by the device.txt' out.txt"
                           " && mcopy -n -i card.img ::/deep/er/BIG.BIN out2.txt && mdir -i card.img ::/"),
                  0)
            << image.log();
        EXPECT_EQ(image.read("out.txt"), pattern(70'000, 2)) << c.name;
        EXPECT_EQ(image.read("out2.txt"), "shorter now") << c.name;
        EXPECT_EQ(image.log().find(kLongName), std::string::npos) << c.name << ": the removed file is gone";
    }
}

TEST(FatImage, NamesAtTheLengthLimitAndDeepTreesOnFatAndExfat) {
    struct Case {
        const char* name;
        const char* mkfs;
        const char* check;
    };
    const Case cases[] = {
        {"fat32-names", "truncate -s 80M card.img && mkfs.fat -F 32 -s 1 card.img", "fsck.fat -n card.img"},
        {"exfat-names", "truncate -s 64M card.img && mkfs.exfat card.img", "fsck.exfat -n card.img"},
    };
    static std::string longest, deep_path;
    longest.clear();
    for (int i = 0; longest.size() < 255; ++i) longest += char('a' + i % 26);
    longest.replace(100, 1, " ");
    deep_path = "0:";
    for (int level = 0; level < 16; ++level) deep_path += "/level " + std::to_string(level);
    for (const Case& c : cases) {
        Image image(c.name);
        ASSERT_EQ(image.sh(c.mkfs), 0) << image.log();
        static FRESULT at_limit, too_long, deep_dirs, deep_file;
        static std::string read_back, listing, deep_back;
        listing.clear();
        on_card(image, [] {
            static FATFS fs;
            f_mount(&fs, "0:", 1);
            at_limit = write_file(("0:/" + longest).c_str(), "255");
            too_long = write_file(("0:/" + longest + "x").c_str(), "256");
            read_back = read_file(("0:/" + longest).c_str());
            DIR d;
            FILINFO info;
            if (f_opendir(&d, "0:/") == FR_OK) {
                while (f_readdir(&d, &info) == FR_OK && info.fname[0] != '\0') listing += std::string(info.fname) + "|";
                f_closedir(&d);
            }
            deep_dirs = FR_OK;
            for (size_t at = 3; deep_dirs == FR_OK && at != std::string::npos; at = deep_path.find('/', at + 1)) {
                const size_t end = deep_path.find('/', at + 1);
                deep_dirs = f_mkdir(deep_path.substr(0, end).c_str());
            }
            deep_file = write_file((deep_path + "/leaf.txt").c_str(), "at the bottom");
            deep_back = read_file((deep_path + "/LEAF.TXT").c_str());
        });
        EXPECT_EQ(at_limit, FR_OK) << c.name;
        EXPECT_EQ(too_long, FR_INVALID_NAME) << c.name;
        EXPECT_EQ(read_back, "255") << c.name;
        EXPECT_EQ(listing, longest + "|") << c.name;
        EXPECT_EQ(deep_dirs, FR_OK) << c.name;
        EXPECT_EQ(deep_file, FR_OK) << c.name;
        EXPECT_EQ(deep_back, "at the bottom") << c.name;
        EXPECT_EQ(image.sh(c.check), 0) << c.name << "\n" << image.log();
    }
    // mtools sees the longest name the device wrote.
    Image image("fat-mtools-names");
    ASSERT_EQ(image.sh("truncate -s 40M card.img && mkfs.fat -F 16 card.img"), 0);
    on_card(image, [] {
        static FATFS fs;
        f_mount(&fs, "0:", 1);
        EXPECT_EQ(write_file(("0:/" + longest).c_str(), "255"), FR_OK);
    });
    ASSERT_EQ(image.sh("mcopy -n -i card.img '::/" + longest + "' out.txt"), 0) << image.log();
    EXPECT_EQ(image.read("out.txt"), "255");
}

// Reads and writes of every shape on one file — partial sectors that stay in the file's buffer,
// whole sectors that go straight between the card and the caller, runs across clusters, seeks
// back into a buffered sector — must always read back what a plain byte array says.
TEST(FatImage, MixedReadsAndWritesAgreeWithAPlainCopy) {
    struct Case {
        const char* name;
        const char* mkfs;
    };
    for (const Case& c : {Case{"mixed-fat32", "truncate -s 80M card.img && mkfs.fat -F 32 -s 2 card.img"},
                          Case{"mixed-exfat", "truncate -s 64M card.img && mkfs.exfat -c 2048 card.img"}}) {
        Image image(c.name);
        ASSERT_EQ(image.sh(c.mkfs), 0) << image.log();
        static std::string model, readback;
        static bool ok;
        on_card(image, [] {
            static FATFS fs;
            f_mount(&fs, "0:", 1);
            FIL f;
            ok = f_open(&f, "0:/mixed.bin", FA_READ | FA_WRITE | FA_CREATE_ALWAYS) == FR_OK;
            model.clear();
            static BYTE buf[10000];
            // Offset, length, write? A fixed walk through the shapes that matter.
            const struct {
                uint32_t at, len;
                bool write;
            } steps[] = {{0, 100, true},    {100, 5000, true},  {5100, 1024, true}, {6124, 3000, true},  {0, 9124, false},
                         {512, 1024, true}, {700, 10, true},    {512, 1024, true},  {600, 20, false},   {0, 4096, false},   {1000, 2048, true},  {1536, 512, false},
                         {300, 8000, false}, {2048, 4096, true}, {9124, 512, true}, {10, 9000, false},  {0, 9636, false}};
            uint32_t seed = 1;
            for (const auto& step : steps) {
                if (!ok) break;
                ok = f_lseek(&f, step.at) == FR_OK;
                UINT done = 0;
                if (step.write) {
                    for (uint32_t i = 0; i < step.len; ++i) buf[i] = BYTE((seed = seed * 1103515245u + 12345u) >> 16);
                    ok = ok && f_write(&f, buf, step.len, &done) == FR_OK && done == step.len;
                    if (model.size() < step.at + step.len) model.resize(step.at + step.len, '\0');
                    model.replace(step.at, step.len, reinterpret_cast<const char*>(buf), step.len);
                } else {
                    ok = ok && f_read(&f, buf, step.len, &done) == FR_OK;
                    const std::string want = model.substr(step.at, step.len);
                    ok = ok && std::string(reinterpret_cast<const char*>(buf), done) == want;
                }
            }
            ok = ok && f_close(&f) == FR_OK;
            readback = read_file("0:/mixed.bin");
        });
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(readback, model) << c.name;
    }
}

TEST(FatImage, APartitionedCardFormattedByTheDeviceIsCleanForTheChecker) {
    Image image("format");
    ASSERT_EQ(image.sh("truncate -s 96M card.img"), 0);
    static FRESULT results[5];
    static DWORD free_clusters;
    on_card(image, [] {
        static BYTE work[4096];
        static const DWORD sizes[] = {20 * 2048, 100, 0, 0};  // 20 MiB, then the rest
        results[0] = f_fdisk(0, sizes, work);
        results[1] = f_mkfs("0:/", FM_FAT, 0, work, sizeof work);
        results[2] = f_mkfs("1:/", FM_FAT32, 0, work, sizeof work);
        static FATFS fs;
        results[3] = f_mount(&fs, "1:/", 1);
        results[4] = write_file("1:/hello.txt", "formatted here");
        FATFS* p = nullptr;
        f_getfree("1:/", &free_clusters, &p);
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i], FR_OK) << i;
    EXPECT_GT(free_clusters, 1000u);
    // Each partition checked on its own: 1 MiB in for the first, 21 MiB in for the second.
    EXPECT_EQ(image.sh("dd if=card.img of=p1.img bs=1M skip=1 count=20 && fsck.fat -n p1.img"), 0) << image.log();
    EXPECT_EQ(image.sh("dd if=card.img of=p2.img bs=1M skip=21 && fsck.fat -n p2.img && mcopy -n -i p2.img ::/hello.txt h.txt"), 0)
        << image.log();
    EXPECT_EQ(image.read("h.txt"), "formatted here");
}

TEST(FatImage, AFullVolumeGivesAShortWriteAndStaysConsistent) {
    Image image("full");
    ASSERT_EQ(image.sh("truncate -s 2M card.img && mkfs.fat -F 12 card.img"), 0) << image.log();
    static UINT written;
    static FRESULT r;
    on_card(image, [] {
        static FATFS fs;
        f_mount(&fs, "0:/", 1);
        FIL f;
        f_open(&f, "0:/filler", FA_WRITE | FA_CREATE_ALWAYS);
        const std::string chunk(4096, 'x');
        written = 0;
        UINT w = 0;
        do {
            r = f_write(&f, chunk.data(), UINT(chunk.size()), &w);
            written += w;
        } while (r == FR_OK && w == chunk.size());
        f_close(&f);
    });
    EXPECT_EQ(r, FR_OK);
    EXPECT_GT(written, 1'900'000u);
    EXPECT_LT(written, 2'097'152u);
    EXPECT_EQ(image.sh("fsck.fat -n card.img"), 0) << image.log();
}

// Damaged volumes: each ends in the module's error for it.
TEST(FatImage, DamagedImagesEndInErrorsNeverInACrashOrAHang) {
    struct Case {
        const char* name;
        const char* damage;  // a shell command on card.img after mkfs and one file of 3 clusters
        FRESULT mount;
        FRESULT read;
        FSIZE_t seek = 0;  // where the read starts
    };
    const Case cases[] = {
        {"sector size 1024", "printf '\\000\\004' | dd of=card.img bs=1 seek=11 conv=notrunc", FR_NO_FILESYSTEM, FR_NO_FILESYSTEM},
        {"no FAT", "printf '\\000' | dd of=card.img bs=1 seek=16 conv=notrunc", FR_NO_FILESYSTEM, FR_NO_FILESYSTEM},
        {"total beyond the card", "printf '\\377\\377\\377\\177' | dd of=card.img bs=1 seek=32 conv=notrunc && "
                                  "printf '\\000\\000' | dd of=card.img bs=1 seek=19 conv=notrunc",
         FR_NO_FILESYSTEM, FR_NO_FILESYSTEM},
        // The file's chain loops on its first cluster (2) and its size says 4 GiB: reading far
        // into it walks around the loop until the walk is longer than the volume has clusters.
        {"FAT chain loop", "printf '\\002\\000' | dd of=card.img bs=1 seek=$((512*4+4)) conv=notrunc && "
                           "fat=$(od -An -tu2 -j22 -N2 card.img | tr -d ' ') && "
                           "printf '\\377\\377\\377\\377' | dd of=card.img bs=1 seek=$(( (4 + 2*fat)*512 + 28 )) conv=notrunc",
         FR_OK, FR_INT_ERR, 3'000'000'000u},
        // The chain's third cluster is past the volume.
        {"chain past the volume", "printf '\\360\\377' | dd of=card.img bs=1 seek=$((512*4+6)) conv=notrunc", FR_OK, FR_INT_ERR, 0},
    };
    for (const Case& c : cases) {
        Image image("bad");
        ASSERT_EQ(image.sh("truncate -s 40M card.img && mkfs.fat -F 16 -s 4 -R 4 card.img && head -c 5000 /dev/zero > f.bin"
                           " && mcopy -i card.img f.bin ::/F.BIN && " + std::string(c.damage)),
                  0)
            << image.log();
        static FRESULT mount, read;
        static FSIZE_t seek;
        seek = c.seek;
        on_card(image, [] {
            static FATFS fs;
            mount = f_mount(&fs, "0:/", 1);
            FIL f;
            read = f_open(&f, "0:/F.BIN", FA_READ);
            if (read == FR_OK) {
                static char buf[8192];
                UINT got = 0;
                read = f_lseek(&f, seek);
                if (read == FR_OK) read = f_read(&f, buf, sizeof buf, &got);
                f_close(&f);
            }
        });
        EXPECT_EQ(mount, c.mount) << c.name;
        EXPECT_EQ(read, c.read) << c.name;
    }
}

}  // namespace

namespace {

// Writes, reads back, removes and nests on an exFAT volume; `setup` formats or mounts it first.
struct ExfatRun {
    FRESULT steps[8] = {};
    std::string readback;
    std::string listing;
    BYTE type = 0;
    TCHAR label[24] = {};
};
ExfatRun g_ex;

void exercise_exfat(const char* vol) {
    static std::string prefix;
    prefix = vol;
    static FATFS fs;
    g_ex.steps[0] = f_mount(&fs, vol, 1);
    g_ex.type = fs.fs_type;
    g_ex.steps[1] = f_mkdir((prefix + "/a directory with a rather long name").c_str());
    g_ex.steps[2] = f_mkdir((prefix + "/a directory with a rather long name/nested").c_str());
    g_ex.steps[3] = write_file((prefix + "/a directory with a rather long name/nested/Big File.bin").c_str(), pattern(200'000, 3));
    // Enough entries to stretch a directory past its first cluster.
    for (int i = 0; i < 60 && g_ex.steps[4] == FR_OK; ++i) {
        g_ex.steps[4] = write_file((prefix + "/many/entry number " + std::to_string(i) + " with a long name.txt").c_str(),
                                   std::to_string(i));
        if (i == 0 && g_ex.steps[4] == FR_NO_PATH) {
            f_mkdir((prefix + "/many").c_str());
            g_ex.steps[4] = write_file((prefix + "/many/entry number 0 with a long name.txt").c_str(), "0");
        }
    }
    g_ex.steps[5] = write_file((prefix + "/gone.txt").c_str(), "temporary");
    g_ex.steps[6] = f_unlink((prefix + "/gone.txt").c_str());
    g_ex.readback = read_file((prefix + "/A DIRECTORY WITH A RATHER LONG NAME/nested/big file.bin").c_str());
    g_ex.listing.clear();
    DIR d;
    FILINFO info;
    if (f_opendir(&d, (prefix + "/many").c_str()) == FR_OK) {
        while (f_readdir(&d, &info) == FR_OK && info.fname[0] != '\0') g_ex.listing += std::string(info.fname) + "|";
        f_closedir(&d);
    }
    g_ex.steps[7] = f_getlabel(vol, g_ex.label, nullptr);
}

void expect_exercised(const char* what) {
    for (int i = 0; i < 8; ++i) EXPECT_EQ(g_ex.steps[i], FR_OK) << what << " step " << i;
    EXPECT_EQ(g_ex.type, FS_EXFAT) << what;
    EXPECT_EQ(g_ex.readback, pattern(200'000, 3)) << what;
    EXPECT_NE(g_ex.listing.find("entry number 59 with a long name.txt|"), std::string::npos) << what << ": " << g_ex.listing;
}

TEST(ExfatImage, AVolumeMadeByMkfsExfatIsWrittenAndStaysCleanForTheChecker) {
    Image image("exfat");
    ASSERT_EQ(image.sh("truncate -s 64M card.img && mkfs.exfat -L EXLABEL card.img"), 0) << image.log();
    g_ex = {};
    on_card(image, [] { exercise_exfat("0:"); });
    expect_exercised("mkfs.exfat volume");
    EXPECT_STREQ(g_ex.label, "EXLABEL");
    EXPECT_EQ(image.sh("fsck.exfat -n card.img"), 0) << image.log();
}

// The main boot region's checksum (sector 11: one 32-bit sum over sectors 0 to 10, less the
// volume flags and the percent in use, repeated) is checked at mount: one changed byte in the
// summed sectors or in the sums refuses the volume, and a refused volume is never written. The
// two fields the sum leaves out may change.
TEST(ExfatImage, AVolumeWhoseBootChecksumFailsIsRefusedAndNeverWritten) {
    struct Case {
        const char* name;
        long offset;  // the byte changed (its bits flipped); -1: none
        FRESULT mount;
    };
    const Case cases[] = {
        {"as mkfs.exfat made it", -1, FR_OK},
        {"volume serial number", 100, FR_NO_FILESYSTEM},
        {"boot code", 200, FR_NO_FILESYSTEM},
        {"an extended boot sector", 3 * 512 + 7, FR_NO_FILESYSTEM},
        {"the OEM parameters sector", 9 * 512 + 40, FR_NO_FILESYSTEM},
        {"the first checksum", 11 * 512, FR_NO_FILESYSTEM},
        {"the last checksum", 11 * 512 + 511, FR_NO_FILESYSTEM},
        {"volume flags (not summed)", 106, FR_OK},
        {"percent in use (not summed)", 112, FR_OK},
    };
    for (const Case& c : cases) {
        Image image("exfat-sum");
        ASSERT_EQ(image.sh("truncate -s 32M card.img && mkfs.exfat card.img"), 0) << c.name << "\n" << image.log();
        if (c.offset >= 0) {
            std::fstream f(image.file, std::ios::in | std::ios::out | std::ios::binary);
            f.seekg(c.offset);
            const char byte = char(f.get() ^ 0x04);
            f.seekp(c.offset);
            f.put(byte);
        }
        const std::string before = image.read("card.img");
        static FRESULT mount, write;
        on_card(image, [] {
            static FATFS fs;
            mount = f_mount(&fs, "0:", 1);
            write = write_file("0:/written.txt", "by the device");
            f_mount(nullptr, "0:", 0);
        });
        EXPECT_EQ(mount, c.mount) << c.name;
        if (c.mount == FR_OK) {
            EXPECT_EQ(write, FR_OK) << c.name;
        } else {
            EXPECT_NE(write, FR_OK) << c.name;
            EXPECT_TRUE(image.read("card.img") == before) << c.name << ": the image changed";
        }
    }
}

TEST(ExfatImage, TheDevicesOwnExfatFormatPassesTheChecker) {
    Image image("exfat-format");
    ASSERT_EQ(image.sh("truncate -s 160M card.img"), 0);
    static FRESULT formatted[4];
    g_ex = {};
    on_card(image, [] {
        static BYTE work[4096];
        static const DWORD sizes[] = {32 * 2048, 100, 0, 0};
        formatted[0] = f_fdisk(0, sizes, work);
        formatted[1] = f_mkfs("0:/", FM_EXFAT, 0, work, sizeof work);
        formatted[2] = f_mkfs("1:/", FM_EXFAT, 0, work, sizeof work);
        static FATFS fs;
        f_mount(&fs, "1:", 1);
        formatted[3] = f_setlabel("1:Torvane SD");
        exercise_exfat("1:");
    });
    for (int i = 0; i < 4; ++i) EXPECT_EQ(formatted[i], FR_OK) << i;
    expect_exercised("the device's format");
    EXPECT_STREQ(g_ex.label, "Torvane SD");
    EXPECT_EQ(image.sh("dd if=card.img of=p1.img bs=1M skip=1 count=32 && fsck.exfat -n p1.img"), 0) << image.log();
    EXPECT_EQ(image.sh("dd if=card.img of=p2.img bs=1M skip=33 && fsck.exfat -n p2.img"), 0) << image.log();
}

TEST(ExfatImage, AFileBeyondFourGibibytesKeepsItsSizeAndItsTail) {
    Image image("exfat-big");
    ASSERT_EQ(image.sh("truncate -s 6G card.img && mkfs.exfat card.img"), 0) << image.log();
    constexpr FSIZE_t kSize = (FSIZE_t(4) << 30) + (1 << 20);
    constexpr FSIZE_t kTail = (FSIZE_t(4) << 30) + 100;
    static FRESULT steps[8];
    static FSIZE_t stat_size;
    static std::string tail, head, after;
    on_card(image, [] {
        static FATFS fs;
        FIL f;
        steps[0] = f_mount(&fs, "0:", 1);
        steps[1] = f_open(&f, "0:/big.bin", FA_WRITE | FA_CREATE_ALWAYS);
        steps[2] = f_expand(&f, kSize, 1);
        steps[3] = f_lseek(&f, kTail);
        const std::string p = pattern(5000, 9);
        UINT n = 0;
        steps[4] = f_write(&f, p.data(), UINT(p.size()), &n);
        steps[5] = f_close(&f);
        FILINFO info;
        steps[6] = f_stat("0:/big.bin", &info);
        stat_size = info.fsize;
        steps[7] = write_file("0:/after.txt", "allocated after the big one");
        if (f_open(&f, "0:/big.bin", FA_READ) == FR_OK) {
            char buf[5000];
            f_lseek(&f, kTail);
            f_read(&f, buf, sizeof buf, &n);
            tail.assign(buf, n);
            f_lseek(&f, 0);
            f_read(&f, buf, 64, &n);
            head.assign(buf, n);
            f_close(&f);
        }
        after = read_file("0:/after.txt");
    });
    for (int i = 0; i < 8; ++i) EXPECT_EQ(steps[i], FR_OK) << i;
    EXPECT_EQ(stat_size, kSize);
    EXPECT_EQ(tail, pattern(5000, 9));
    EXPECT_EQ(head, std::string(64, '\0'));
    EXPECT_EQ(after, "allocated after the big one");
    EXPECT_EQ(image.sh("fsck.exfat -n card.img"), 0) << image.log();
}

// Runs `operation` on the device with the volume image in the slot and mounted as "0:", the power
// gone before the k-th card write it makes: false when it made fewer (it ran to its end).
bool cut_before_write(const Image& image, unsigned k, void (*operation)()) {
    Runtime rt;
    std::string error;
    EXPECT_TRUE(rt.simulation.sd_card.insert_image(image.file, &error)) << error;
    static bool armed;
    static void (*op)();
    armed = false;
    op = operation;
    unsigned writes = 0;
    rt.simulation.set_fault_point_hook(
        [&](uint64_t, sim::FaultPoint point) { return armed && point == sim::FaultPoint::CardWrite && ++writes == k; });
    const sim::RunResult r = rt.run([] {
        ASSERT_TRUE(kora_hal_sdmmc_init_card());
        char path[4];
        fatfs_init(path, 0);
        static FATFS fs;
        ASSERT_EQ(f_mount(&fs, "0:/", 1), FR_OK);
        armed = true;
        op();
    });
    if (r.outcome == sim::Outcome::PowerCut) return true;
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message << "\n" << rt.log();
    return false;
}

// Puts files on a fresh volume with the device's own module.
void prepare_volume(const Image& image, void (*setup)()) {
    static void (*body)();
    body = setup;
    on_card(image, [] {
        static FATFS fs;
        ASSERT_EQ(f_mount(&fs, "0:/", 1), FR_OK);
        body();
        f_mount(nullptr, "0:/", 0);
    });
}

// Replacing a file's contents frees its clusters: an open that truncates it, a truncate to
// nothing, a truncate partway. Power lost before any card write on the way leaves the file as it
// was or as it became, and nothing worse on the volume than clusters allocated to nothing: never
// an entry that names free clusters (the next file would take them and both would change) or a
// size its chain cannot hold.
TEST(FatImage, PowerLostWhileAFileIsReplacedLeavesTheFileWholeAndAtMostLostClusters) {
    enum How { OpenTruncating, TruncateToNothing, TruncatePartway };
    struct Case {
        const char* name;
        const char* mkfs;
        How how;
    };
    const Case cases[] = {
        {"fat32, an open that truncates", "truncate -s 40M card.img && mkfs.fat -F 32 -s 1 card.img", OpenTruncating},
        {"fat32, truncated to nothing", "truncate -s 40M card.img && mkfs.fat -F 32 -s 1 card.img", TruncateToNothing},
        {"fat32, truncated partway", "truncate -s 40M card.img && mkfs.fat -F 32 -s 1 card.img", TruncatePartway},
        {"exfat, an open that truncates", "truncate -s 40M card.img && mkfs.exfat card.img", OpenTruncating},
        {"exfat, truncated to nothing", "truncate -s 40M card.img && mkfs.exfat card.img", TruncateToNothing},
        {"exfat, truncated partway", "truncate -s 40M card.img && mkfs.exfat card.img", TruncatePartway},
    };
    static const std::string old_content = pattern(20'000, 5), new_content = "replaced";
    static How how;
    constexpr FSIZE_t kPartway = 5000;
    for (const Case& c : cases) {
        how = c.how;
        unsigned cuts = 0;
        for (unsigned k = 1; k < 200; ++k) {
            Image image("replace");
            ASSERT_EQ(image.sh(c.mkfs), 0) << c.name << "\n" << image.log();
            prepare_volume(image, [] { ASSERT_EQ(write_file("0:/victim.bin", old_content), FR_OK); });
            const bool cut = cut_before_write(image, k, [] {
                if (how == OpenTruncating) {
                    (void)write_file("0:/victim.bin", new_content);
                    return;
                }
                FIL f;
                if (f_open(&f, "0:/victim.bin", FA_WRITE | FA_READ) != FR_OK) return;
                (void)f_lseek(&f, how == TruncatePartway ? kPartway : 0);
                (void)f_truncate(&f);
                (void)f_close(&f);
            });
            if (!cut) break;  // every write of the replacement has been cut before
            ++cuts;
            const card_image::Check check = card_image::check_volume(image.file);
            EXPECT_LE(check.worst, card_image::Finding::LostClusters)
                << c.name << ", cut before write " << k << ": " << card_image::finding_name(check.worst) << "\n" << check.output;
            // What the file reads after the cut, and again once a new file has taken free clusters.
            static std::string before, after;
            prepare_volume(image, [] {
                before = read_file("0:/victim.bin");
                write_file("0:/newcomer.bin", pattern(30'000, 6));
                after = read_file("0:/victim.bin");
            });
            const std::string became = c.how == OpenTruncating ? new_content
                                       : c.how == TruncatePartway ? old_content.substr(0, kPartway)
                                                                  : std::string();
            // An open that truncates passes through the empty file on its way to the new one.
            const bool allowed = before == old_content || before == became || (c.how == OpenTruncating && before.empty());
            EXPECT_TRUE(allowed) << c.name << ", cut before write " << k << ": the file reads " << before.size() << " bytes";
            EXPECT_EQ(after, before) << c.name << ", cut before write " << k << ": the next file took the victim's clusters";
        }
        EXPECT_GE(cuts, 2u) << c.name;
    }
}

// A new exFAT entry set that would start near a sector's end starts in the next sector instead:
// the card writes sectors whole, so power lost while the set is written leaves it whole or
// absent, never half written with its checksum wrong. The slots passed over no longer end the
// directory, so the set behind them is found.
TEST(ExfatImage, PowerLostWhileAFileIsCreatedLeavesEverySetWholeOrAbsent) {
    // The root holds the bitmap, up-case table and label entries (3 slots); three files of 4
    // slots each bring it to slot 15, one short of a sector's end.
    static const char* kOld[] = {"0:/first file name 12345.txt", "0:/second file name 1234.txt", "0:/third file name 12345.txt"};
    static const char* kNew = "0:/a file that lands late.txt";
    unsigned cuts = 0;
    for (unsigned k = 1; k < 100; ++k) {
        Image image("exfat-create");
        ASSERT_EQ(image.sh("truncate -s 40M card.img && mkfs.exfat -L EX card.img"), 0) << image.log();
        prepare_volume(image, [] {
            for (const char* name : kOld) ASSERT_EQ(write_file(name, name), FR_OK);
        });
        const bool cut = cut_before_write(image, k, [] { (void)write_file(kNew, "late"); });
        static std::string olds[3], created;
        prepare_volume(image, [] {
            for (int i = 0; i < 3; ++i) olds[i] = read_file(kOld[i]);
            created = read_file(kNew);
        });
        for (int i = 0; i < 3; ++i) EXPECT_EQ(olds[i], kOld[i]) << "cut before write " << k;
        const card_image::Check check = card_image::check_volume(image.file);
        if (!cut) {
            EXPECT_EQ(created, "late");
            EXPECT_EQ(check.worst, card_image::Finding::Clean) << check.output;
            break;
        }
        ++cuts;
        EXPECT_TRUE(created == "<cannot open>" || created.empty() || created == "late") << "cut before write " << k << ": " << created;
        EXPECT_LE(check.worst, card_image::Finding::LostClusters)
            << "cut before write " << k << ": " << card_image::finding_name(check.worst) << "\n" << check.output;
    }
    EXPECT_GE(cuts, 2u);
}

}  // namespace
