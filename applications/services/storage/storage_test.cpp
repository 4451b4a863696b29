// The storage service end to end on the simulated device, over a card folder.
#include "storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kora/core/kernel.h"
#include "kora/core/record.h"
#include "kora/core/thread.h"
#include "board/board.h"
#include "storage_internal.h"
#include "testing/card.h"
#include "testing/runtime.h"

using sim::testing::Runtime;
using sim::testing::TempCard;

namespace {

Storage* g_storage;

// Runs `body` with the storage service up and `card` in the slot.
sim::RunResult with_storage(const TempCard& card, std::function<void()> body, Runtime* runtime = nullptr) {
    Runtime local;
    Runtime& rt = runtime != nullptr ? *runtime : local;
    rt.with_storage = true;
    EXPECT_TRUE(rt.simulation.sd_card.insert(card.folder()));
    static std::function<void()>* current;
    current = &body;
    const auto result = rt.run([] {
        g_storage = static_cast<Storage*>(kora_record_open("storage"));
        (*current)();
    });
    EXPECT_TRUE(card.sentinel_untouched());
    return result;
}

std::vector<uint32_t> g_reads;
const FS_Api* g_real_api;
FS_Api g_spy_api;

// Records the count of every read request that reaches the backend.
void spy_on_reads(StorageData* volume) {
    g_reads.clear();
    g_real_api = volume->fs_api;
    g_spy_api = *g_real_api;
    g_spy_api.file.read = [](void* ctx, File* file, void* buff, uint32_t count) {
        g_reads.push_back(count);
        return g_real_api->file.read(ctx, file, buff, count);
    };
    volume->fs_api = &g_spy_api;
}

TEST(Storage, LargeReadsGoInChunksAndAShortChunkStops) {
    TempCard card;
    card.write(card.ext("big.bin"), std::string(70000, 'x'));
    card.write(card.ext("small.bin"), std::string(1000, 'y'));
    with_storage(card, [] {
        spy_on_reads(&g_storage->storage[ST_EXT]);
        static uint8_t buffer[100000];
        File* f = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(f, "/ext/big.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_read(f, buffer, 100000), 70000u);
        EXPECT_EQ(g_reads, (std::vector<uint32_t>{65535, 34465}));
        EXPECT_TRUE(storage_file_eof(f));
        storage_file_close(f);
        g_reads.clear();
        ASSERT_TRUE(storage_file_open(f, "/ext/small.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_read(f, buffer, 100000), 1000u);
        EXPECT_EQ(g_reads, (std::vector<uint32_t>{65535}));  // short: no second request
        EXPECT_EQ(storage_file_read(f, buffer, 0), 0u);
        EXPECT_EQ(g_reads.size(), 1u);  // nothing sent for 0 bytes
        storage_file_free(f);
    });
}

TEST(Storage, WriteSeekTellSizeTruncate) {
    TempCard card;
    with_storage(card, [] {
        File* f = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(f, "/ext/notes.txt", FSAM_READ_WRITE, FSOM_CREATE_NEW));
        EXPECT_EQ(storage_file_write(f, "hello world", 11), 11u);
        EXPECT_EQ(storage_file_tell(f), 11u);
        EXPECT_TRUE(storage_file_seek(f, 5, true));
        EXPECT_TRUE(storage_file_truncate(f));
        EXPECT_EQ(storage_file_size(f), 5u);
        EXPECT_TRUE(storage_file_seek(f, 2, false));
        EXPECT_EQ(storage_file_tell(f), 7u);
        storage_file_close(f);
        ASSERT_TRUE(storage_file_open(f, "/ext/NOTES.TXT", FSAM_WRITE, FSOM_OPEN_APPEND));  // any case finds it
        EXPECT_EQ(storage_file_write(f, "!", 1), 1u);
        storage_file_free(f);
        EXPECT_TRUE(storage_file_exists(g_storage, "/ext/notes.txt"));
    });
    // The write beyond the end at 7 filled the gap; the append went to the end.
    EXPECT_EQ(card.read(card.ext("notes.txt")), std::string("hello\0\0!", 8));
}

TEST(Storage, OpeningAPathOpenElsewhereWaitsForAClose) {
    TempCard card;
    card.write(card.ext("shared.txt"), "data");
    with_storage(card, [] {
        static uint32_t closed_at;
        File* first = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(first, "/ext/shared.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        KoraThread* closer = kora_thread_alloc_ex("Closer", 2048, [](void* file) -> int32_t {
            kora_delay_ms(20);
            closed_at = kora_get_tick();
            storage_file_close(static_cast<File*>(file));
            return 0;
        }, first);
        kora_thread_start(closer);
        File* second = storage_file_alloc(g_storage);
        EXPECT_TRUE(storage_file_open(second, "/ext/shared.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(kora_get_tick(), closed_at);
        storage_file_free(second);
        kora_thread_join(closer);
        kora_thread_free(closer);
        storage_file_free(first);
    });
}

// An open that meets a path no close will ever free ends with an error instead of waiting for
// good: the holder is the caller's own thread (a resource archive naming itself, in another
// case), or a thread that ended without closing. The first handle and the file stay as they were.
TEST(Storage, AnOpenThatNoCloseWillFreeEndsWithAnError) {
    struct Case {
        const char* what;
        bool directory;
        bool holder_ends;  // the holder is a thread that ended without closing, not the caller
    };
    const Case cases[] = {
        {"file held by the caller itself", false, false},
        {"directory held by the caller itself", true, false},
        {"file left open by a thread that ended", false, true},
    };
    for (const Case& c : cases) {
        TempCard card;
        card.write(card.ext("pkg/res.tar"), "archive bytes");
        static const Case* current;
        static bool finished;
        static bool opened;
        static FS_Error error;
        static uint32_t waited;
        static std::string still_read;
        current = &c;
        finished = false;
        opened = true;
        still_read.clear();
        with_storage(card, [] {
            static File* holder;
            holder = storage_file_alloc(g_storage);
            auto hold = [](void*) -> int32_t {
                if (current->directory) return storage_dir_open(holder, "/ext/pkg") ? 0 : 1;
                return storage_file_open(holder, "/ext/pkg/res.tar", FSAM_READ, FSOM_OPEN_EXISTING) ? 0 : 1;
            };
            if (current->holder_ends) {
                KoraThread* leaker = kora_thread_alloc_ex("Leaker", 2048, hold, nullptr);
                kora_thread_start(leaker);
                kora_thread_join(leaker);
                kora_thread_free(leaker);
            } else {
                ASSERT_EQ(hold(nullptr), 0);
            }
            File* second = storage_file_alloc(g_storage);
            const uint32_t start = kora_get_tick();
            opened = current->directory ? storage_dir_open(second, "/ext/PKG/")
                                        : storage_file_open(second, "/ext/PKG/RES.TAR", FSAM_WRITE, FSOM_CREATE_ALWAYS);
            waited = kora_get_tick() - start;
            error = storage_file_get_error(second);
            storage_file_free(second);
            if (!current->directory) {
                char text[32] = {};
                storage_file_read(holder, text, sizeof text - 1);
                still_read = text;
            }
            storage_file_free(holder);
            finished = true;
        });
        EXPECT_TRUE(finished) << c.what << ": the open never came back";
        EXPECT_FALSE(opened) << c.what;
        EXPECT_EQ(int(error), int(FSE_ALREADY_OPEN)) << c.what;
        // It waited its turn first, as long as any turn may take, then gave up.
        EXPECT_GE(waited, STORAGE_OPEN_WAIT_LIMIT_MS) << c.what;
        EXPECT_LT(waited, STORAGE_OPEN_WAIT_LIMIT_MS + 100) << c.what;
        if (!c.directory) EXPECT_EQ(still_read, "archive bytes") << c.what;
        EXPECT_EQ(card.read(card.ext("pkg/res.tar")), "archive bytes") << c.what;
    }
}

TEST(Storage, AFailedOpenKeepsItsRegistrationUntilClosed) {
    TempCard card;
    with_storage(card, [] {
        File* f = storage_file_alloc(g_storage);
        EXPECT_FALSE(storage_file_open(f, "/ext/missing.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(f), FSE_NOT_EXIST);
        EXPECT_EQ(storage_file_get_internal_error(f), 4);  // the FAT module's "no file"
        EXPECT_TRUE(storage_file_is_open(f));
        EXPECT_TRUE(storage_path_already_open(kora_string_alloc_set_str("/ext/missing.txt"), &g_storage->storage[ST_EXT]));
        storage_file_close(f);
        EXPECT_FALSE(storage_file_is_open(f));
        EXPECT_FALSE(storage_path_already_open(kora_string_alloc_set_str("/ext/missing.txt"), &g_storage->storage[ST_EXT]));
        EXPECT_FALSE(storage_file_close(f));  // no longer registered
        EXPECT_EQ(storage_file_get_error(f), FSE_INVALID_PARAMETER);
        storage_file_free(f);
    });
}

TEST(Storage, RemoveOfAnOpenFileIsRefused) {
    TempCard card;
    card.write(card.ext("busy.txt"), "x");
    with_storage(card, [] {
        File* f = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(f, "/ext/busy.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_common_remove(g_storage, "/ext/busy.txt"), FSE_ALREADY_OPEN);
        storage_file_close(f);
        EXPECT_EQ(storage_common_remove(g_storage, "/ext/busy.txt"), FSE_OK);
        EXPECT_EQ(storage_common_stat(g_storage, "/ext/busy.txt", nullptr), FSE_NOT_EXIST);
        storage_file_free(f);
    });
}

TEST(Storage, ApplicationAliasesAndFolderCreation) {
    TempCard card;
    with_storage(card, [] {
        // The Test thread's appid is "driver" (made before the scheduler started).
        EXPECT_EQ(storage_common_stat(g_storage, "/assets/logo.png", nullptr), FSE_NOT_EXIST);
        EXPECT_EQ(storage_common_stat(g_storage, "/data/config.json", nullptr), FSE_NOT_EXIST);
        KoraString* path = kora_string_alloc_set_str("/assets/x/y.bin");
        storage_common_resolve_path(g_storage, path);
        EXPECT_STREQ(kora_string_get_cstr(path), "/ext/apps_assets/driver/x/y.bin");
        File* f = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(f, "/data/config.json", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_free(f);
        kora_string_set_str(path, "/database");  // a plain prefix test: this is an alias too
        storage_common_resolve_path(g_storage, path);
        EXPECT_STREQ(kora_string_get_cstr(path), "/ext/apps_data/driverbase");
        kora_string_free(path);
    });
    EXPECT_TRUE(std::filesystem::exists(card.ext("apps_data/driver/config.json")));
    EXPECT_FALSE(std::filesystem::exists(card.ext("apps_assets")));  // stat and resolve of assets create nothing
}

TEST(Storage, VolumeChoiceByRoot) {
    TempCard card;
    with_storage(card, [] {
        File* d = storage_file_alloc(g_storage);
        EXPECT_TRUE(storage_dir_open(d, "/ext"));  // the volume's root
        storage_dir_close(d);
        EXPECT_FALSE(storage_dir_open(d, "/extra"));
        EXPECT_EQ(storage_file_get_error(d), FSE_INVALID_NAME);
        storage_dir_close(d);
        storage_file_free(d);
        EXPECT_EQ(storage_common_stat(g_storage, "/extra/x", nullptr), FSE_INVALID_NAME);
        EXPECT_EQ(storage_common_stat(g_storage, "/", nullptr), FSE_INVALID_NAME);
        EXPECT_EQ(storage_common_mkdir(g_storage, "/ext/new"), FSE_OK);
        EXPECT_EQ(storage_common_mkdir(g_storage, "/ext/new"), FSE_EXIST);
        EXPECT_TRUE(storage_simply_mkdir(g_storage, "/ext/new"));
        EXPECT_FALSE(storage_file_exists(g_storage, "/ext/new"));  // a directory is not a file
    });
}

TEST(Storage, TheBackupVolumeIsReadOnlyAfterStartUp) {
    TempCard card;
    card.write(card.bkp("firmware.bin"), "old");
    with_storage(card, [] {
        File* f = storage_file_alloc(g_storage);
        EXPECT_FALSE(storage_file_open(f, "/bkp/new.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_get_error(f), FSE_DENIED);
        storage_file_close(f);
        EXPECT_EQ(storage_common_mkdir(g_storage, "/bkp/dir"), FSE_DENIED);
        EXPECT_EQ(storage_common_remove(g_storage, "/bkp/firmware.bin"), FSE_DENIED);
        ASSERT_TRUE(storage_file_open(f, "/bkp/firmware.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        char text[8] = {};
        EXPECT_EQ(storage_file_read(f, text, sizeof text), 3u);
        EXPECT_STREQ(text, "old");
        storage_file_close(f);
        uint64_t total = 0;
        bool read_only = false;
        EXPECT_EQ(storage_common_fs_info(g_storage, "/bkp", &total, nullptr, &read_only), FSE_OK);
        EXPECT_TRUE(read_only);
        EXPECT_EQ(total, 0x80000ull * 512);
        storage_backup_read_only(g_storage, false);
        EXPECT_EQ(storage_common_mkdir(g_storage, "/bkp/dir"), FSE_OK);
        storage_file_free(f);
    });
}

TEST(Storage, EquivalentPaths) {
    TempCard card;
    with_storage(card, [] {
        struct Case {
            const char* a;
            const char* b;
            bool subdir;
            bool equivalent;
        } cases[] = {
            {"/ext/a", "/ext/a/b", true, true},   {"/ext/a", "/ext/a/", true, true},
            {"/ext/a", "/ext/ab", true, false},   {"/ext/A/", "/ext/a", false, true},
            {"/ext/a", "/ext/a/b", false, false}, {"/ext/a", "/bkp/a", false, false},
            {"/data/x", "/ext/apps_data/driver/X", false, true},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(storage_common_equivalent_path(g_storage, c.a, c.b, c.subdir), c.equivalent) << c.a << " " << c.b;
        }
    });
}

TEST(Storage, NextFreeFileName) {
    TempCard card;
    card.write(card.ext("logs/log.txt"), "");
    card.write(card.ext("logs/log1.txt"), "");
    with_storage(card, [] {
        KoraString* name = kora_string_alloc();
        storage_get_next_filename(g_storage, "/ext/logs", "log", ".txt", name, 10);
        EXPECT_STREQ(kora_string_get_cstr(name), "log2");
        storage_get_next_filename(g_storage, "/ext", "log", ".txt", name, 10);
        EXPECT_STREQ(kora_string_get_cstr(name), "log");
        storage_get_next_filename(g_storage, "/ext/logs", "log", ".txt", name, 3);
        EXPECT_STREQ(kora_string_get_cstr(name), "log");
        kora_string_free(name);
    });
}

TEST(Storage, ResultCodesAndDirectoryListing) {
    TempCard card;
    card.write(card.ext("d/b.txt"), "bb");
    card.write(card.ext("d/a.txt"), "a");
    std::filesystem::create_directories(card.ext("d/sub"));
    with_storage(card, [] {
        File* f = storage_file_alloc(g_storage);
        EXPECT_FALSE(storage_file_open(f, "/ext/d/a.txt", FSAM_WRITE, FSOM_CREATE_NEW));
        EXPECT_EQ(storage_file_get_error(f), FSE_EXIST);
        storage_file_close(f);
        ASSERT_TRUE(storage_dir_open(f, "/ext/d"));
        std::vector<std::string> names;
        char name[32];
        FileInfo info{};
        while (storage_dir_read(f, &info, name, sizeof name)) {
            names.push_back(std::string(name) + (file_info_is_dir(&info) ? "/" : ":" + std::to_string(info.size)));
        }
        EXPECT_EQ(storage_file_get_error(f), FSE_NOT_EXIST);  // the end
        EXPECT_EQ(names, (std::vector<std::string>{"a.txt:1", "b.txt:2", "sub/"}));
        EXPECT_TRUE(storage_dir_rewind(f));
        EXPECT_TRUE(storage_dir_read(f, nullptr, name, 4));
        EXPECT_STREQ(name, "a.t");  // cut to the buffer
        storage_dir_close(f);
        storage_file_free(f);
        EXPECT_STREQ(storage_error_get_desc(FSE_ALREADY_OPEN), "file is already open");
        EXPECT_STREQ(storage_error_get_desc(FS_Error(42)), "unknown error");
    });
}

// Paths are outside input: none reaches outside the card, none crashes the service.
TEST(Storage, PathsThatWouldLeaveTheCardAreInvalidNames) {
    TempCard card;
    std::filesystem::create_symlink(card.sentinel(), card.ext("link.txt"));
    std::filesystem::create_directory_symlink(card.sentinel().parent_path(), card.ext("up"));
    with_storage(card, [&card] {
        static std::string outside;
        outside = "/ext/" + card.sentinel().string();  // an absolute host path below the volume
        const std::vector<std::string> paths = {
            "/ext/../sentinel.txt", "/ext/a/../../sentinel.txt", "/ext/link.txt", "/ext/up/sentinel.txt",
            "/ext/.", "/ext/na*me", "/ext/a:b", "/ext/" + std::string(256, 'n'), "/ext/tab\there",
        };
        for (const std::string& p : paths) {
            File* f = storage_file_alloc(g_storage);
            EXPECT_FALSE(storage_file_open(f, p.c_str(), FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) << p;
            EXPECT_EQ(storage_file_get_error(f), FSE_INVALID_NAME) << p;
            storage_file_free(f);
            EXPECT_EQ(storage_common_remove(g_storage, p.c_str()), FSE_INVALID_NAME) << p;
        }
        // Below the volume an absolute host path is just a (missing) folder name on the card.
        EXPECT_EQ(storage_common_stat(g_storage, outside.c_str(), nullptr), FSE_NOT_EXIST);
        EXPECT_EQ(storage_common_stat(g_storage, ("/ext/" + std::string(255, 'n')).c_str(), nullptr), FSE_NOT_EXIST);
    });
}

TEST(Storage, StartUpChecksTheBackupPartition) {
    struct Case {
        uint32_t backup_sectors;
        bool remove_backup;
        const char* log;
    };
    const Case cases[] = {
        {0x100800, false, "Backup partition is too big, probably old partition table, size: 513MiB"},
        {0x80000, true, "Backup mount failed: not ready"},
    };
    for (const auto& c : cases) {
        sim::CardDescription description;
        description.backup_sectors = c.backup_sectors;
        TempCard card(description);
        if (c.remove_backup) std::filesystem::remove_all(card.bkp());
        Runtime rt;
        with_storage(card, [] {
            EXPECT_EQ(storage_common_stat(g_storage, "/ext/x", nullptr), FSE_NOT_READY);  // /ext left unmounted
            EXPECT_EQ(storage_sd_status(g_storage, "/ext"), FSE_NOT_READY);
        }, &rt);
        EXPECT_NE(rt.log().find(std::string("[E][Storage] \033[0m") + c.log + "\r\n"), std::string::npos) << rt.log();
    }
}

TEST(Storage, CardInformationPartitionsAndTimestamps) {
    TempCard card;
    card.write(card.ext("a.bin"), std::string(40000, 'a'));  // two 32 KiB clusters
    with_storage(card, [] {
        SDInfo info{};
        EXPECT_EQ(storage_sd_info(g_storage, "/ext", &info), FSE_OK);
        EXPECT_EQ(info.fs_type, FST_EXFAT);
        EXPECT_EQ(info.cluster_size, 64);
        EXPECT_STREQ(info.product_name, "SC16G");
        uint64_t total = 0, free_bytes = 0;
        EXPECT_EQ(storage_common_fs_info(g_storage, "/ext", &total, &free_bytes, nullptr), FSE_OK);
        EXPECT_EQ(total - free_bytes, 2u * 32768);
        uint32_t stamp = 0;
        EXPECT_EQ(storage_common_timestamp(g_storage, "/ext", &stamp), FSE_OK);
        EXPECT_EQ(stamp, 1735689600u);  // the real-time clock's default date, 2025-01-01
        // Repartitioning needs both volumes writable and the path "/".
        EXPECT_EQ(storage_sd_make_partitions(g_storage), FSE_DENIED);
        storage_backup_read_only(g_storage, false);
        EXPECT_EQ(storage_sd_make_partitions(g_storage), FSE_OK);
        EXPECT_EQ(storage_sd_format(g_storage, "/ext"), FSE_OK);
        EXPECT_EQ(storage_sd_info(g_storage, "/ext", &info), FSE_OK);
        EXPECT_STREQ(info.label, "Torvane SD");
    });
    sim::SdCard reread;
    ASSERT_TRUE(reread.insert(card.folder()));
    EXPECT_EQ(reread.description().partition_sectors(0), 524288u);
    EXPECT_EQ(reread.description().partition_sectors(1), 30592000u);
    EXPECT_FALSE(std::filesystem::exists(card.ext("a.bin")));
}

// Only plain directories and regular files with one link belong to the card.
TEST(Storage, HostObjectsThatAreNotCardFilesAreRefused) {
    TempCard card;
    std::filesystem::create_hard_link(card.sentinel(), card.ext("hard.txt"));
    ASSERT_EQ(::mkfifo(card.ext("fifo").c_str(), 0644), 0);
    with_storage(card, [] {
        for (const char* path : {"/ext/hard.txt", "/ext/fifo"}) {
            File* f = storage_file_alloc(g_storage);
            EXPECT_FALSE(storage_file_open(f, path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) << path;
            EXPECT_EQ(storage_file_get_error(f), FSE_INVALID_NAME) << path;
            storage_file_free(f);
            f = storage_file_alloc(g_storage);
            EXPECT_FALSE(storage_file_open(f, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) << path;
            storage_file_free(f);
        }
        // Listings leave them out too.
        File* dir = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext"));
        char name[256];
        while (storage_dir_read(dir, nullptr, name, sizeof name)) ADD_FAILURE() << "listed " << name;
        storage_file_free(dir);
    });
    EXPECT_TRUE(std::filesystem::is_fifo(card.ext("fifo")));
}

TEST(Storage, FormattingNeverWritesThroughALinkedCardDescription) {
    TempCard card;
    const std::filesystem::path elsewhere = std::filesystem::temp_directory_path() / "torvane-linked-card.ini";
    std::filesystem::copy_file(card.folder() / "card.ini", elsewhere, std::filesystem::copy_options::overwrite_existing);
    const std::string original = card.read(elsewhere);
    std::filesystem::remove(card.folder() / "card.ini");
    std::filesystem::create_symlink(elsewhere, card.folder() / "card.ini");
    with_storage(card, [] {
        storage_backup_read_only(g_storage, false);
        EXPECT_EQ(storage_sd_format(g_storage, "/ext"), FSE_OK);
    });
    EXPECT_EQ(card.read(elsewhere), original);
    EXPECT_FALSE(std::filesystem::is_symlink(card.folder() / "card.ini"));
    std::filesystem::remove(elsewhere);
}

TEST(Storage, NamesFollowFatRules) {
    TempCard card;
    card.write(card.ext("Zed.txt"), "upper");
    card.write(card.ext("zed.txt"), "lower");
    card.write(card.ext("ro.txt"), "read only");
    std::filesystem::permissions(card.ext("ro.txt"), std::filesystem::perms::owner_read);
    with_storage(card, [] {
        static char text[32];
        auto read_all = [](const char* path) {
            File* f = storage_file_alloc(g_storage);
            std::string content;
            if (storage_file_open(f, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
                const size_t n = storage_file_read(f, text, sizeof text);
                content.assign(text, n);
            }
            storage_file_free(f);
            return content;
        };
        // Trailing dots and blanks are dropped: "t." and "t " are "t".
        File* f = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(f, "/ext/t.", FSAM_WRITE, FSOM_CREATE_NEW));
        storage_file_write(f, "dot", 3);
        storage_file_free(f);
        EXPECT_EQ(read_all("/ext/t"), "dot");
        EXPECT_EQ(read_all("/ext/T "), "dot");
        EXPECT_EQ(storage_common_stat(g_storage, "/ext/.", nullptr), FSE_INVALID_NAME);
        // Names that differ only in case on the host: the exact one, else always the same one.
        EXPECT_EQ(read_all("/ext/zed.txt"), "lower");
        EXPECT_EQ(read_all("/ext/Zed.txt"), "upper");
        EXPECT_EQ(read_all("/ext/ZED.TXT"), "upper");
        EXPECT_EQ(read_all("/ext/ro.txt"), "read only");
    });
    EXPECT_TRUE(std::filesystem::exists(card.ext("t")));
    EXPECT_FALSE(std::filesystem::exists(card.ext("t.")));
}

TEST(Storage, EachVolumeHasItsOwnMount) {
    TempCard card;
    card.write(card.bkp("keep.txt"), "backup data");
    card.write(card.ext("e.txt"), "ext data");
    with_storage(card, [] {
        auto open_fds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
        const auto before = open_fds();
        File* backup = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(backup, "/bkp/keep.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        File* ext = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(ext, "/ext/e.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_sd_mount(g_storage, "/ext"), FSE_OK);  // a remount
        char text[16] = {};
        EXPECT_EQ(storage_file_read(backup, text, sizeof text), 11u);  // the other volume is untouched
        EXPECT_STREQ(text, "backup data");
        EXPECT_EQ(storage_file_read(ext, text, sizeof text), 0u);  // gone with its volume's mount
        storage_file_free(ext);
        storage_file_free(backup);
        EXPECT_EQ(open_fds(), before) << "host descriptors left open";
    });
}

TEST(Storage, VolumeLabelsSurviveTheCardDescription) {
    TempCard card;
    sim::SdCard model;
    ASSERT_TRUE(model.insert(card.folder()));
    model.description().label[0] = "A#B";
    model.description().label[1] = " padded ";
    ASSERT_TRUE(model.save());
    sim::SdCard reread;
    ASSERT_TRUE(reread.insert(card.folder()));
    EXPECT_EQ(reread.description().label[0], "A#B");
    EXPECT_EQ(reread.description().label[1], " padded ");
}

TEST(Storage, HandleMisuseIsAFatalCheck) {
    struct Case {
        const char* what;
        std::function<void()> body;
        const char* message;
    };
    const Case cases[] = {
        {"file read through a directory handle",
         [] {
             File* dir = storage_file_alloc(g_storage);
             storage_dir_open(dir, "/ext");
             char byte;
             storage_file_read(dir, &byte, 1);
         },
         "file call on a directory handle"},
        {"directory read through a file handle",
         [] {
             File* file = storage_file_alloc(g_storage);
             storage_file_open(file, "/ext/a.txt", FSAM_READ, FSOM_OPEN_EXISTING);
             storage_dir_read(file, nullptr, nullptr, 0);
         },
         "directory call on a file handle"},
        {"opening an open handle",
         [] {
             File* file = storage_file_alloc(g_storage);
             storage_file_open(file, "/ext/a.txt", FSAM_READ, FSOM_OPEN_EXISTING);
             storage_file_open(file, "/ext/a.txt", FSAM_READ, FSOM_OPEN_EXISTING);
         },
         "handle is already open"},
        {"null handle", [] { storage_file_is_open(nullptr); }, "null file handle"},
        {"null handle read", [] { storage_file_read(nullptr, nullptr, 1); }, "null file handle"},
    };
    for (const Case& c : cases) {
        TempCard card;
        card.write(card.ext("a.txt"), "a");
        Runtime rt;
        rt.expect_crash = true;
        const sim::RunResult r = with_storage(card, c.body, &rt);
        EXPECT_EQ(r.outcome, sim::Outcome::Crash) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
    }
}

// The "already open" rule compares paths as the volume resolves them.
TEST(Storage, OpenPathsCompareAsTheVolumeResolvesThem) {
    TempCard card;
    card.write(card.ext("log.txt"), "x");
    card.write(card.ext("a"), "a");
    with_storage(card, [] {
        File* f = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(f, "/ext/log.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_common_remove(g_storage, "/ext/LOG.TXT"), FSE_ALREADY_OPEN);
        EXPECT_EQ(storage_common_remove(g_storage, "/ext//log.txt."), FSE_ALREADY_OPEN);
        storage_file_free(f);
        File* a = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(a, "/ext/a", FSAM_WRITE, FSOM_OPEN_EXISTING));
        EXPECT_TRUE(storage_path_already_open(kora_string_alloc_set_str("/ext//a"), &g_storage->storage[ST_EXT]));
        EXPECT_FALSE(storage_path_already_open(kora_string_alloc_set_str("/ext/ab"), &g_storage->storage[ST_EXT]));
        storage_file_free(a);
    });
}

}  // namespace
