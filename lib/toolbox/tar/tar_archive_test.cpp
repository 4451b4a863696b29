// Tar archives on the simulated card: plain and compressed, archives made by GNU tar and by the
// package builder, and hostile archives that must end cleanly with nothing outside the destination.
#include "toolbox/tar/tar_archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kora/core/kernel.h"
#include "kora/core/record.h"
#include "tarball.h"
#include "testing/card.h"
#include "testing/runtime.h"

using sim::testing::Runtime;
using sim::testing::TempCard;
using tarball::Member;

namespace {

namespace fs = std::filesystem;
const fs::path kVectors = fs::path(TORVANE_VECTORS_DIR) / "heatshrink";

struct Pass {
    bool opened = false;
    bool unpacked = false;
    std::string log;
    uint64_t device_ms = 0;
};

// Opens /ext/archive with `mode` and unpacks it into /ext/out.
Pass unpack(const TempCard& card, TarOpenMode mode = TarOpenModeRead, tar_unpack_file_cb callback = nullptr,
            TarArchiveNameConverter converter = nullptr) {
    static Pass pass;
    static TarOpenMode open_mode;
    static tar_unpack_file_cb cb;
    static TarArchiveNameConverter conv;
    pass = {};
    open_mode = mode;
    cb = callback;
    conv = converter;
    Runtime rt;
    rt.with_storage = true;
    rt.simulation.sd_card.insert(card.folder());
    rt.run([] {
        auto* storage = static_cast<Storage*>(kora_record_open("storage"));
        storage_simply_mkdir(storage, "/ext/out");
        TarArchive* archive = tar_archive_alloc(storage);
        pass.opened = tar_archive_open(archive, "/ext/archive", open_mode);
        if (pass.opened) {
            tar_archive_set_file_callback(archive, cb, archive);
            const uint32_t start = kora_get_tick();
            pass.unpacked = tar_archive_unpack_to(archive, "/ext/out", conv);
            pass.device_ms = kora_get_tick() - start;
        }
        tar_archive_free(archive);
    });
    pass.log = rt.log();
    EXPECT_TRUE(card.sentinel_untouched());
    return pass;
}

// Every file below `root`, by relative path, with its content ("/" for folders).
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(e.path(), root).generic_string();
        if (e.is_directory()) {
            files[name] = "/";
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            files[name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return files;
}

const std::vector<Member> kAssets = {
    {"assets/", '5', "", ""},
    {"assets/a.txt", '0', "alpha\n", ""},
    {"assets/empty.txt", '0', "", ""},
    {"assets/sub/", '5', "", ""},
    {"assets/sub/big.bin", '0', std::string(40000, 'b'), ""},
};

TEST(TarArchive, PlainArchiveUnpacksWithCallbackAndConverter) {
    TempCard card;
    std::vector<Member> members = kAssets;
    members.insert(members.begin(), {"/", '5', "", ""});  // ignored
    members.push_back({"assets/link", '2', "", "a.txt"});  // unsupported: skipped
    card.write(card.ext("archive"), tarball::build(members));
    const Pass p = unpack(card);
    ASSERT_TRUE(p.opened);
    EXPECT_TRUE(p.unpacked) << p.log;
    EXPECT_EQ(card.read(card.ext("out/assets/a.txt")), "alpha\n");
    EXPECT_TRUE(fs::exists(card.ext("out/assets/empty.txt")));
    EXPECT_EQ(fs::file_size(card.ext("out/assets/sub/big.bin")), 40000u);
    EXPECT_FALSE(fs::exists(card.ext("out/assets/link")));
    EXPECT_NE(p.log.find("not extracting unsupported type \"assets/link\""), std::string::npos);
    EXPECT_NE(p.log.find("Restoring '/ext/out'"), std::string::npos);

    // A filter that refuses everything writes nothing and still succeeds; progress moves forward.
    TempCard filtered;
    filtered.write(filtered.ext("archive"), tarball::build(kAssets));
    static std::vector<int32_t> progress;
    progress.clear();
    const Pass f = unpack(filtered, TarOpenModeRead, [](const char*, bool, void* archive) {
        int32_t done = 0, total = 0;
        EXPECT_TRUE(tar_archive_get_read_progress(static_cast<TarArchive*>(archive), &done, &total));
        progress.push_back(done);
        return false;
    });
    EXPECT_TRUE(f.unpacked);
    EXPECT_EQ(tree(filtered.ext("out")).size(), 0u);
    EXPECT_NE(f.log.find("filter: skipping entry \"assets/a.txt\""), std::string::npos);
    ASSERT_EQ(progress.size(), kAssets.size());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // The converter renames regular files only.
    TempCard converted;
    converted.write(converted.ext("archive"), tarball::build(kAssets));
    unpack(converted, TarOpenModeRead, nullptr, [](KoraString* name) { kora_string_cat_str(name, ".x"); });
    EXPECT_EQ(converted.read(converted.ext("out/assets/a.txt.x")), "alpha\n");
}

TEST(TarArchive, ArchivesMadeByGnuTarUnpackAlike) {
    for (const char* format : {"ustar", "gnu", "pax"}) {
        TempCard card;
        const fs::path src = card.folder().parent_path() / "src";
        fs::create_directories(src / "d/e");
        std::ofstream(src / "d/one.txt") << "one";
        std::ofstream(src / "d/e/two.bin") << std::string(5000, '2');
        std::ofstream(src / "d/empty") << "";
        fs::create_symlink("one.txt", src / "d/link");
        const std::string command = "tar --format=" + std::string(format) +
                                    " --pax-option=comment=extension -C " + src.string() + " -cf " +
                                    card.ext("archive").string() + " d 2>/dev/null";
        const std::string fallback = "tar --format=" + std::string(format) + " -C " + src.string() + " -cf " +
                                     card.ext("archive").string() + " d";
        if (std::system(command.c_str()) != 0) ASSERT_EQ(std::system(fallback.c_str()), 0) << format;
        fs::remove(src / "d/link");
        fs::remove_all(card.folder().parent_path() / "src");
        const Pass p = unpack(card);
        EXPECT_TRUE(p.unpacked) << format << "\n" << p.log;
        const auto got = tree(card.ext("out"));
        const std::map<std::string, std::string> want = {
            {"d", "/"}, {"d/e", "/"}, {"d/e/two.bin", std::string(5000, '2')}, {"d/one.txt", "one"}, {"d/empty", ""}};
        EXPECT_EQ(got, want) << format;
    }
}

TEST(TarArchive, HostileArchivesEndCleanlyInsideTheDestination) {
    const std::string good = tarball::build(kAssets);
    struct Case {
        const char* what;
        std::string archive;
        bool unpacks;
    };
    auto with_header = [](Member m, std::function<void(std::string&)> edit) {
        std::string block = tarball::header(m);
        edit(block);
        return block + m.data + std::string((512 - m.data.size() % 512) % 512 + 1024, '\0');
    };
    const Case cases[] = {
        {"absolute name", tarball::build({{"/abs.txt", '0', "x", ""}}), true},
        {"dot-dot name", tarball::build({{"../escape.txt", '0', "x", ""}}), true},
        {"dot-dot inside", tarball::build({{"a/../../escape.txt", '0', "x", ""}}), true},
        {"dot-dot directory", tarball::build({{"../up/", '5', "", ""}}), true},
        {"symbolic link out", tarball::build({{"evil", '2', "", "/etc/passwd"}}), true},
        {"hard link", tarball::build({{"hard", '1', "", "../sentinel.txt"}}), true},
        {"bad checksum", with_header({"f.txt", '0', "x", ""}, [](std::string& b) { b[0] = 'g'; }), false},
        {"size not octal",
         with_header({"f.txt", '0', "x", ""},
                     [](std::string& b) {
                         b[124] = '9';
                         unsigned sum = 0;
                         std::memset(&b[148], ' ', 8);
                         for (unsigned char c : b) sum += c;
                         std::snprintf(&b[148], 8, "%06o", sum);
                     }),
         false},
        {"size beyond the archive", tarball::header({"f.txt", '0', std::string(100000, 'x'), ""}).append(512, 'x'), false},
        {"cut in a header", good.substr(0, 512 + 300), false},
        {"cut in data", good.substr(0, 512 * 5 + 100), false},
    };
    for (const Case& c : cases) {
        TempCard card;
        card.write(card.ext("archive"), c.archive);
        const Pass p = unpack(card);
        EXPECT_EQ(p.unpacked, c.unpacks) << c.what << "\n" << p.log;
        EXPECT_FALSE(fs::exists(card.ext("escape.txt"))) << c.what;
        EXPECT_FALSE(fs::exists(card.ext("abs.txt"))) << c.what;
        EXPECT_FALSE(fs::exists(card.ext("up"))) << c.what;
        for (const auto& [name, content] : tree(card.ext("out"))) {
            EXPECT_TRUE(name == "f.txt" || name == "assets" || name.rfind("assets/", 0) == 0) << c.what << ": " << name;
        }
    }
}

TEST(TarArchive, CompressedContainersUnpackLikeThePlainArchive) {
    const std::string plain = tarball::build(kAssets);
    TempCard card;
    card.write(card.ext("archive"), tarball::container(plain, 10, 5));
    const Pass p = unpack(card, TarOpenModeReadHeatshrink);
    ASSERT_TRUE(p.opened);
    EXPECT_TRUE(p.unpacked) << p.log;
    TempCard reference;
    reference.write(reference.ext("archive"), plain);
    unpack(reference);
    EXPECT_EQ(tree(card.ext("out")), tree(reference.ext("out")));

    // The reference encoder's container of a GNU tar.
    TempCard assets;
    std::ifstream in(kVectors / "assets.w13l6.hsds", std::ios::binary);
    assets.write(assets.ext("archive"), std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_TRUE(unpack(assets, TarOpenModeReadHeatshrink).unpacked);
    EXPECT_EQ(fs::file_size(assets.ext("out/assets/images/splash.bmp")), 96054u);
    EXPECT_EQ(fs::file_size(assets.ext("out/assets/empty.txt")), 0u);
    EXPECT_EQ(fs::file_size(assets.ext("out/assets/web/app.js")), 74461u);

    struct Case {
        const char* what;
        std::string file;
        bool opens;
    };
    const std::string good = tarball::container(plain, 10, 5);
    const Case cases[] = {
        {"short header", "HSDS", false},
        {"no magic", "HSDX\x01\x0a\x05" + good.substr(7), false},
        {"window 16", "HSDS\x01\x10\x05" + good.substr(7), false},
        {"lookahead not below the window", "HSDS\x01\x08\x08" + good.substr(7), false},
        {"lookahead below 3", std::string("HSDS\x01\x08\x02", 7) + good.substr(7), false},
        {"any version", "HSDS\x07\x0a\x05" + good.substr(7), true},
        {"cut in the data", good.substr(0, good.size() / 2), true},
    };
    for (const Case& c : cases) {
        TempCard broken;
        broken.write(broken.ext("archive"), c.file);
        const Pass b = unpack(broken, TarOpenModeReadHeatshrink);
        EXPECT_EQ(b.opened, c.opens) << c.what;
        if (c.opens) EXPECT_EQ(b.unpacked, std::string(c.what) == "any version") << c.what;
    }
}

TEST(TarArchive, OpenModesAndRetries) {
    TempCard card;
    card.write(card.ext("archive"), tarball::build({{"nodir/f.txt", '0', "x", ""}}));
    EXPECT_FALSE(unpack(card, TarOpenMode('x')).opened);
    // A file whose folder the archive never made: ten attempts, 25 ms apart, then the pass fails.
    const Pass p = unpack(card);
    EXPECT_FALSE(p.unpacked);
    EXPECT_NE(p.log.find("Failed to open '/ext/out/nodir/f.txt', reties: 9"), std::string::npos);
    EXPECT_NE(p.log.find("reties: 0"), std::string::npos);
    EXPECT_GE(p.device_ms, 250u);
}

// The package builder's archive: what GNU tar extracts and what the device unpacks are the same.
TEST(TarArchive, PackageBuilderResourcesUnpackIdenticallyWithGnuTar) {
    TempCard card;
    const fs::path work = card.folder().parent_path();
    fs::create_directories(work / "res/fonts");
    std::ofstream(work / "res/fonts/f.bin") << std::string(3000, 'f');
    std::ofstream(work / "res/readme.txt") << "hello";
    std::ofstream(work / "stage.bin") << "stage";
    const std::string command = std::string(TORVANE_PACK_PATH) + " --out " + (work / "pkg").string() +
                                " --name respkg --stage " + (work / "stage.bin").string() + " --resources " +
                                (work / "res").string() + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::create_directories(work / "gnu");
    ASSERT_EQ(std::system(("tar -C " + (work / "gnu").string() + " -xf " + (work / "pkg/resources.tar").string()).c_str()), 0);
    std::ifstream in(work / "pkg/resources.tar", std::ios::binary);
    card.write(card.ext("archive"), std::string(std::istreambuf_iterator<char>(in), {}));
    const auto gnu = tree(work / "gnu");
    fs::remove_all(work / "gnu");
    fs::remove_all(work / "res");
    fs::remove_all(work / "pkg");
    fs::remove(work / "stage.bin");
    ASSERT_TRUE(unpack(card).unpacked);
    EXPECT_EQ(tree(card.ext("out")), gnu);
    const std::string manifest = gnu.at("Manifest");
    EXPECT_EQ(manifest.rfind("V:respkg\nT:", 0), 0u) << manifest;
    EXPECT_NE(manifest.find("\nD:fonts\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find(":3000:fonts/f.bin\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("F:5d41402abc4b2a76b9719d911017c592:5:readme.txt\n"), std::string::npos) << manifest;
}

}  // namespace
