// Tar archives on the simulated card: plain and compressed, archives made by GNU tar and by the
// package builder, and hostile archives that must end cleanly with nothing outside the destination.
#include "toolbox/tar/tar_archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kora/core/kernel.h"
#include "kora/core/memmgr_heap.h"
#include "kora/core/record.h"
#include "services/storage/storage_internal.h"
#include "tarball.h"
#include "testing/card.h"
#include "testing/gnu_tar.h"
#include "testing/runtime.h"

using sim::testing::folder_tree;
using sim::testing::Runtime;
using sim::testing::TempCard;
using tarball::Member;

namespace {

namespace fs = std::filesystem;
const fs::path kVectors = fs::path(TORVANE_VECTORS_DIR) / "heatshrink";

struct Pass {
    bool opened = false;
    TarWalkResult checked = TarWalkOk;  // the check pass before the unpacking one
    bool unpacked = false;
    std::string log;
    uint64_t device_ms = 0;
};

// Opens /ext/archive with `mode`, checks it, then unpacks it into /ext/out (a second pass).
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
            pass.checked = tar_archive_check(archive).result;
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
    EXPECT_EQ(folder_tree(filtered.ext("out")).size(), 0u);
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
        const auto got = folder_tree(card.ext("out"));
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
        {"hard link", tarball::build({{"hard", '1', "", "../sentinel.txt"}}), false},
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
        {"cut in the last header", good.substr(0, 512 * 5 + 100), false},
        {"cut in data", good.substr(0, 512 * 6 + 100), false},
    };
    for (const Case& c : cases) {
        TempCard card;
        card.write(card.ext("archive"), c.archive);
        const Pass p = unpack(card);
        EXPECT_EQ(p.unpacked, c.unpacks) << c.what << "\n" << p.log;
        EXPECT_FALSE(fs::exists(card.ext("escape.txt"))) << c.what;
        EXPECT_FALSE(fs::exists(card.ext("abs.txt"))) << c.what;
        EXPECT_FALSE(fs::exists(card.ext("up"))) << c.what;
        for (const auto& [name, content] : folder_tree(card.ext("out"))) {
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
    EXPECT_EQ(folder_tree(card.ext("out")), folder_tree(reference.ext("out")));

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
    card.write(card.ext("archive"), tarball::build({{"f.txt", '0', "x", ""}}));
    EXPECT_FALSE(unpack(card, TarOpenMode('x')).opened);
    // A destination that is a folder: ten attempts, 25 ms apart, then the pass fails.
    std::filesystem::create_directories(card.ext("out/f.txt"));
    const Pass p = unpack(card);
    EXPECT_FALSE(p.unpacked);
    EXPECT_NE(p.log.find("Failed to open '/ext/out/f.txt', reties: 9"), std::string::npos);
    EXPECT_NE(p.log.find("reties: 0"), std::string::npos);
    EXPECT_GE(p.device_ms, 250u);

    // A file whose folders the archive never lists gets them, as GNU tar makes them, at once.
    TempCard nodir;
    nodir.write(nodir.ext("archive"), tarball::build({{"nodir/deeper/f.txt", '0', "x", ""}}));
    const Pass made = unpack(nodir);
    EXPECT_TRUE(made.unpacked) << made.log;
    EXPECT_EQ(nodir.read(nodir.ext("out/nodir/deeper/f.txt")), "x");
    EXPECT_EQ(made.log.find("reties"), std::string::npos);
}

// The package builder's archive: what GNU tar extracts and what the device unpacks are the same.
TEST(TarArchive, PackageBuilderResourcesUnpackIdenticallyWithGnuTar) {
    TempCard card;
    const fs::path work = card.folder().parent_path();
    fs::create_directories(work / "res/fonts");
    std::ofstream(work / "res/fonts/f.bin") << std::string(3000, 'f');
    std::ofstream(work / "res/readme.txt") << "hello";
    // Longer than a header's name field: the builder continues it in the ustar prefix.
    const std::string long_name = "fonts/" + std::string(80, 'l') + "/" + std::string(90, 'n') + ".bin";
    sim::testing::write_tree_file(work / "res" / long_name, "long");
    std::ofstream(work / "stage.bin") << "stage";
    const std::string command = std::string(TORVANE_PACK_PATH) + " --out " + (work / "pkg").string() +
                                " --name respkg --stage " + (work / "stage.bin").string() + " --resources " +
                                (work / "res").string() + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::create_directories(work / "gnu");
    ASSERT_EQ(std::system(("tar -C " + (work / "gnu").string() + " -xf " + (work / "pkg/resources.tar").string()).c_str()), 0);
    std::ifstream in(work / "pkg/resources.tar", std::ios::binary);
    card.write(card.ext("archive"), std::string(std::istreambuf_iterator<char>(in), {}));
    const auto gnu = folder_tree(work / "gnu");
    fs::remove_all(work / "gnu");
    fs::remove_all(work / "res");
    fs::remove_all(work / "pkg");
    fs::remove(work / "stage.bin");
    ASSERT_TRUE(unpack(card).unpacked);
    EXPECT_EQ(folder_tree(card.ext("out")), gnu);
    EXPECT_EQ(gnu.at(long_name), "long");
    const std::string manifest = gnu.at("Manifest");
    EXPECT_EQ(manifest.rfind("V:respkg\nT:", 0), 0u) << manifest;
    EXPECT_NE(manifest.find("\nD:fonts\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find(":3000:fonts/f.bin\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("F:5d41402abc4b2a76b9719d911017c592:5:readme.txt\n"), std::string::npos) << manifest;
}

// Every shape of archive GNU tar makes (testing/gnu_tar.h): the device's check gives the
// catalogue's verdict, and what it accepts it unpacks exactly as GNU tar extracts it.
TEST(TarArchive, GnuTarShapesUnpackAsGnuTarExtractsThemOrAreRefused) {
    for (const sim::testing::GnuTarShape& shape : sim::testing::gnu_tar_shapes()) {
        const std::string archive = sim::testing::gnu_tar_shape(shape);
        ASSERT_FALSE(archive.empty()) << shape.what;
        TempCard card;
        card.write(card.ext("archive"), archive);
        const Pass p = unpack(card);
        EXPECT_EQ(p.checked, shape.verdict) << shape.what << ": " << tar_walk_result_text(p.checked);
        EXPECT_EQ(p.unpacked, shape.verdict == TarWalkOk) << shape.what;
        if (shape.verdict == TarWalkOk) EXPECT_EQ(folder_tree(card.ext("out")), sim::testing::gnu_tar_extract(archive)) << shape.what;
        if (shape.verdict != TarWalkOk) {
            EXPECT_NE(p.log.find(tar_walk_result_text(shape.verdict)), std::string::npos) << shape.what;
        }
    }
}

// ---- archives built byte by byte ---------------------------------------------------------------

// One member: a ustar header of `type` carrying `data`, edited, its checksum computed again,
// then the data padded to whole blocks.
std::string raw(const std::string& name, char type, const std::string& data,
                const std::function<void(std::string&)>& edit = nullptr) {
    std::string block = tarball::header({name, '0', data, ""});
    block[156] = type;
    if (edit) edit(block);
    tarball::seal(block);
    return block + data + std::string((512 - data.size() % 512) % 512, '\0');
}

// One pax record: its length counts itself.
std::string pax(const std::string& keyword, const std::string& value) {
    const std::string body = " " + keyword + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

// GNU's base-256 number: big-endian two's complement with the first byte's top bit set.
void base256(std::string& block, size_t at, size_t width, int64_t value) {
    for (size_t i = width; i-- > 0; value >>= 8) block[at + i] = char(uint8_t(value & 0xFF));
    block[at] = char(uint8_t(block[at]) | 0x80);
}

const std::string kEnd(1024, '\0');

TEST(TarArchive, ByteBuiltShapesAreUnpackedAsMeantOrRefused) {
    using Tree = std::map<std::string, std::string>;
    const std::string long_name = "d/" + std::string(140, 'n') + ".txt";  // no "/" to split it at
    const std::string prefixed = std::string(60, 'd') + "/" + std::string(60, 'n') + ".txt";
    std::string deep;
    while (deep.size() < 1100) deep += "abcdefghij/";
    std::string signed_sum = tarball::header({"s.txt", '0', "s", ""});
    signed_sum[265] = char(0xE9);  // the owner's name: only the signed sum counts it negative
    {
        std::memset(&signed_sum[148], ' ', 8);
        int sum = 0;
        for (char c : signed_sum) sum += static_cast<signed char>(c);
        std::snprintf(&signed_sum[148], 8, "%06o", sum);
    }
    std::string gnu_magic = tarball::header({"g.txt", '0', "g", ""});
    std::memcpy(&gnu_magic[257], "ustar  \0", 8);
    std::memcpy(&gnu_magic[345], "99999", 5);  // GNU keeps times where ustar has the prefix
    tarball::seal(gnu_magic);
    struct Case {
        const char* what;
        std::string archive;
        TarWalkResult verdict;
        Tree tree;  // what an accepted archive unpacks to
    };
    const Case cases[] = {
        {"pax path and size records, others passed over",
         raw("PaxHeader", 'x', pax("path", long_name) + pax("size", "5") + pax("mtime", "1.5") + pax("comment", std::string(3000, 'c'))) +
             raw("short", '0', "hello") + kEnd,
         TarWalkOk, {{"d", "/"}, {long_name, "hello"}}},
        {"pax path removed again by an empty value", raw("P", 'x', pax("path", "x") + pax("path", "")) + raw("plain.txt", '0', "p") + kEnd,
         TarWalkOk, {{"plain.txt", "p"}}},
        {"pax records padded with NULs", raw("P", 'x', pax("path", "padded.txt") + std::string(20, '\0')) + raw("x", '0', "p") + kEnd,
         TarWalkOk, {{"padded.txt", "p"}}},
        {"pax size disagreeing with the header", raw("P", 'x', pax("size", "6")) + raw("f", '0', "hello") + kEnd,
         TarWalkBadExtension, {}},
        {"pax record longer than its header's data", raw("P", 'x', "99 path=x\n") + raw("f", '0', "h") + kEnd,
         TarWalkBadExtension, {}},
        {"pax record shorter than its keyword", raw("P", 'x', "5 path=x\n") + raw("f", '0', "h") + kEnd, TarWalkBadExtension, {}},
        {"pax header with no member after it", raw("f", '0', "h") + raw("P", 'x', pax("path", "x")) + kEnd, TarWalkBadExtension, {}},
        {"global pax header naming a path", raw("G", 'g', pax("path", "x")) + raw("f", '0', "h") + kEnd, TarWalkBadExtension, {}},
        {"GNU.sparse record in a pax header", raw("P", 'x', pax("GNU.sparse.major", "1")) + raw("f", '0', "h") + kEnd,
         TarWalkSparse, {}},
        {"pax path with a 256-byte file name", raw("P", 'x', pax("path", std::string(256, 'n'))) + raw("f", '0', "h") + kEnd,
         TarWalkNameTooLong, {}},
        {"pax path over 1023 bytes", raw("P", 'x', pax("path", deep)) + raw("f", '0', "h") + kEnd, TarWalkNameTooLong, {}},
        {"GNU long name before its member",
         raw("././@LongLink", 'L', long_name + '\0') + raw(long_name.substr(0, 100), '0', "long") + kEnd, TarWalkOk,
         {{"d", "/"}, {long_name, "long"}}},
        {"GNU long name with no member after it", raw("f", '0', "h") + raw("././@LongLink", 'L', std::string("x\0", 2)) + kEnd,
         TarWalkBadExtension, {}},
        {"GNU long name of 2000 bytes", raw("././@LongLink", 'L', std::string(2000, 'a') + '\0') + raw("f", '0', "h") + kEnd,
         TarWalkNameTooLong, {}},
        {"GNU long link name before a symbolic link",
         raw("././@LongLink", 'K', std::string(200, 't') + '\0') + raw("sym", '2', "") + kEnd, TarWalkOk, {}},
        {"a name continued in the ustar prefix", raw(prefixed, '0', "p") + kEnd, TarWalkOk,
         {{std::string(60, 'd'), "/"}, {prefixed, "p"}}},
        {"a GNU header's prefix area is no prefix", gnu_magic + "g" + std::string(511, '\0') + kEnd, TarWalkOk, {{"g.txt", "g"}}},
        {"size in base 256", raw("b256.txt", '0', "hello", [](std::string& b) { base256(b, 124, 12, 5); }) + kEnd, TarWalkOk,
         {{"b256.txt", "hello"}}},
        {"size in base 256 beyond 4 GiB", raw("big", '0', "", [](std::string& b) { base256(b, 124, 12, int64_t(1) << 33); }) + kEnd,
         TarWalkBadNumber, {}},
        {"negative size in base 256", raw("neg", '0', "", [](std::string& b) { base256(b, 124, 12, -1); }) + kEnd,
         TarWalkBadNumber, {}},
        {"mode, uid, gid and a time before 1970 in base 256",
         raw("n.txt", '0', "n",
             [](std::string& b) {
                 base256(b, 100, 8, 0644);
                 base256(b, 108, 8, 3000000);
                 base256(b, 116, 8, 3000000);
                 base256(b, 136, 12, -315619200);
             }) +
             kEnd,
         TarWalkOk, {{"n.txt", "n"}}},
        {"a size of 4 GiB - 1 in octal", raw("huge", '0', "", [](std::string& b) { std::memcpy(&b[124], "37777777777", 11); }) + kEnd,
         TarWalkBadNumber, {}},
        {"a checksum summed over signed bytes", signed_sum + "s" + std::string(511, '\0') + kEnd, TarWalkOk, {{"s.txt", "s"}}},
        {"an unknown type with data", raw("z", 'Z', "zzz") + kEnd, TarWalkUnsupportedType, {}},
        {"an unknown type without data", raw("z", 'Z', "") + raw("f", '0', "h") + kEnd, TarWalkOk, {{"f", "h"}}},
        {"a contiguous file ('7')", raw("c.txt", '7', "contig") + kEnd, TarWalkOk, {{"c.txt", "contig"}}},
        {"a GNU dump folder ('D')", raw("dd/", 'D', std::string("Nx\0\0", 4)) + kEnd, TarWalkOk, {{"dd", "/"}}},
        {"a hard link", raw("h", '1', "") + kEnd, TarWalkHardLink, {}},
        {"a multi-volume part ('M')", raw("m", 'M', "abc") + kEnd, TarWalkUnsupportedType, {}},
        {"an old GNU sparse member ('S')", raw("s", 'S', "") + kEnd, TarWalkSparse, {}},
        {"a name with a backslash", raw("a\\b.txt", '0', "x") + kEnd, TarWalkBadName, {}},
        {"a name with a leading blank", raw(" lead.txt", '0', "x") + kEnd, TarWalkBadName, {}},
        {"a folder name ending in a blank", raw("dir /f.txt", '0', "x") + kEnd, TarWalkBadName, {}},
        {"a file named './'", raw("./", '0', "x") + kEnd, TarWalkBadName, {}},
        {"folders named '.', './' and '/'", raw(".", '5', "") + raw("./", '5', "") + raw("/", '5', "") + raw("./in.txt", '0', "i") + kEnd,
         TarWalkOk, {{"in.txt", "i"}}},
        {"'.' and empty components inside a name", raw("a/./b//c.txt", '0', "x") + kEnd, TarWalkOk,
         {{"a", "/"}, {"a/b", "/"}, {"a/b/c.txt", "x"}}},
        {"only end blocks", kEnd, TarWalkOk, {}},
        {"one end block", std::string(512, '\0'), TarWalkOk, {}},
        {"no bytes at all", "", TarWalkTruncated, {}},
        {"members without end blocks", raw("f", '0', "h"), TarWalkTruncated, {}},
    };
    for (const Case& c : cases) {
        TempCard card;
        card.write(card.ext("archive"), c.archive);
        const Pass p = unpack(card);
        EXPECT_EQ(p.checked, c.verdict) << c.what << ": " << tar_walk_result_text(p.checked) << "\n" << p.log;
        EXPECT_EQ(p.unpacked, c.verdict == TarWalkOk) << c.what;
        if (c.verdict == TarWalkOk) EXPECT_EQ(folder_tree(card.ext("out")), c.tree) << c.what;
    }
}

// An archive cut inside a member's data. A plain archive's size shows the cut before the member
// is opened, so no part of it is written; a container's tar shows it only when the compressed
// data runs out, and the file keeps the whole chunks decoded before (16384 bytes each).
TEST(TarArchive, CutInsideAMembersDataLeavesOnlyWholeChunks) {
    std::string data(100000, '\0');
    uint32_t seed = 1;
    for (char& c : data) c = char((seed = seed * 1103515245 + 12345) >> 24);  // incompressible
    const std::string plain = tarball::build({{"first.txt", '0', "first", ""}, {"big.bin", '0', data, ""}});
    TempCard card;
    card.write(card.ext("archive"), plain.substr(0, 512 * 3 + 50000));
    Pass p = unpack(card);
    EXPECT_EQ(p.checked, TarWalkTruncated);
    EXPECT_FALSE(p.unpacked);
    EXPECT_EQ(card.read(card.ext("out/first.txt")), "first");
    EXPECT_FALSE(std::filesystem::exists(card.ext("out/big.bin")));

    const std::string container = tarball::container(plain, 10, 5);
    TempCard compressed;
    compressed.write(compressed.ext("archive"), container.substr(0, container.size() / 2));
    p = unpack(compressed, TarOpenModeReadHeatshrink);
    EXPECT_EQ(p.checked, TarWalkTruncated);
    EXPECT_FALSE(p.unpacked);
    const std::string left = compressed.read(compressed.ext("out/big.bin"));
    EXPECT_GT(left.size(), 0u);
    EXPECT_LT(left.size(), data.size());
    EXPECT_EQ(left.size() % 16384, 0u);
    EXPECT_EQ(left, data.substr(0, left.size()));
}

// Every pass starts from the archive's beginning, the compressed container's too: a check, an
// unpack and a second unpack see the same members.
TEST(TarArchive, EveryPassStartsFromTheArchivesBeginning) {
    const std::string plain = tarball::build(kAssets);
    for (const bool compressed : {false, true}) {
        TempCard card;
        card.write(card.ext("archive"), compressed ? tarball::container(plain, 10, 5) : plain);
        static TarOpenMode mode;
        static TarWalkReport first, second;
        static bool unpacked[2];
        mode = compressed ? TarOpenModeReadHeatshrink : TarOpenModeRead;
        Runtime rt;
        rt.with_storage = true;
        rt.simulation.sd_card.insert(card.folder());
        rt.run([] {
            auto* storage = static_cast<Storage*>(kora_record_open("storage"));
            storage_simply_mkdir(storage, "/ext/one");
            storage_simply_mkdir(storage, "/ext/two");
            TarArchive* archive = tar_archive_alloc(storage);
            ASSERT_TRUE(tar_archive_open(archive, "/ext/archive", mode));
            first = tar_archive_check(archive);
            unpacked[0] = tar_archive_unpack_to(archive, "/ext/one", nullptr);
            unpacked[1] = tar_archive_unpack_to(archive, "/ext/two", nullptr);
            second = tar_archive_check(archive);
            tar_archive_free(archive);
        });
        for (const TarWalkReport& r : {first, second}) {
            EXPECT_EQ(r.result, TarWalkOk) << compressed;
            EXPECT_EQ(r.members, 5u);
            EXPECT_EQ(r.files, 3u);
            EXPECT_EQ(r.directories, 2u);
            EXPECT_EQ(r.bytes, 40006u);
        }
        EXPECT_TRUE(unpacked[0] && unpacked[1]) << compressed;
        EXPECT_EQ(folder_tree(card.ext("one")), folder_tree(card.ext("two")));
        EXPECT_EQ(card.read(card.ext("two/assets/sub/big.bin")), std::string(40000, 'b'));
    }
}

// An open that fails leaves nothing open with the storage service and nothing allocated beyond
// the archive itself; freeing the archive gives everything back.
TEST(TarArchive, FailedOpenLeavesNothingOpenOrAllocated) {
    TempCard card;
    const std::string container = tarball::container(tarball::build(kAssets), 10, 5);
    card.write(card.ext("short.hsds"), "HSDS");
    card.write(card.ext("nomagic.hsds"), "HSDX" + container.substr(4));
    card.write(card.ext("window16.hsds"), "HSDS\x01\x10\x05" + container.substr(7));
    card.write(card.ext("good.hsds"), container);
    card.write(card.ext("archive"), tarball::build(kAssets));
    Runtime rt;
    rt.with_storage = true;
    rt.simulation.sd_card.insert(card.folder());
    rt.run([] {
        auto* storage = static_cast<Storage*>(kora_record_open("storage"));
        auto registered = [storage] {
            int n = 0;
            for (const StorageFile* f = storage->storage[ST_EXT].files; f != nullptr; f = f->next) ++n;
            return n;
        };
        // The service's path strings grow to the longest path once: let them.
        File* warm = storage_file_alloc(storage);
        storage_file_open(warm, "/ext/a/path/longer/than/any/of/the/ones/below.tar", FSAM_READ, FSOM_OPEN_EXISTING);
        storage_file_free(warm);
        const size_t before = xPortGetFreeHeapSize();
        TarArchive* archive = tar_archive_alloc(storage);
        const size_t allocated = xPortGetFreeHeapSize();
        struct Case {
            const char* path;
            TarOpenMode mode;
        };
        const Case cases[] = {
            {"/ext/missing.tar", TarOpenModeRead},    {"/ext/missing.tar", TarOpenModeReadHeatshrink},
            {"/ext/no/folder.tar", TarOpenModeWrite}, {"/ext/short.hsds", TarOpenModeReadHeatshrink},
            {"/ext/nomagic.hsds", TarOpenModeReadHeatshrink}, {"/ext/window16.hsds", TarOpenModeReadHeatshrink},
            {"/ext/archive", TarOpenMode('x')},
        };
        for (const Case& c : cases) {
            EXPECT_FALSE(tar_archive_open(archive, c.path, c.mode)) << c.path << " " << char(c.mode);
            EXPECT_EQ(registered(), 0) << c.path << " " << char(c.mode);
            EXPECT_EQ(xPortGetFreeHeapSize(), allocated) << c.path << " " << char(c.mode);
            // Nothing is left open: the archive can still be opened.
        }
        EXPECT_TRUE(tar_archive_open(archive, "/ext/good.hsds", TarOpenModeReadHeatshrink));
        EXPECT_EQ(registered(), 1);
        tar_archive_free(archive);
        EXPECT_EQ(registered(), 0);
        EXPECT_EQ(xPortGetFreeHeapSize(), before);
    });
}

}  // namespace
