// The resource manifest reader on the simulated card: usable and unusable lines, forwards and
// backwards.
#include "toolbox/update_lib/resources/manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kora/core/record.h"
#include "testing/card.h"
#include "testing/runtime.h"

using sim::testing::Runtime;
using sim::testing::TempCard;

namespace {

const std::string kHash = "0123456789abcdef0123456789ABCDEF";

std::string describe(const ResourceManifestEntry* e) {
    return std::to_string(int(e->type)) + " " + kora_string_get_cstr(e->name) + " " + std::to_string(e->size);
}

TEST(ResourceManifest, ReadsUsableLinesForwardsAndBackwards) {
    TempCard card;
    card.write(card.ext("Manifest"), "V:1.2\r\nT:1700000000\r\n\r\n  D:a  \nD:a/b\nX:unknown\nF:" + kHash.substr(1) +
                                         ":1:short/hash\nF:" + kHash + ":123:dir/name:with:colons\n\tF:" + kHash +
                                         ":7:a/b/c.bin\t\n");
    static std::vector<std::string> forward, backward;
    static uint8_t first_hash_byte, last_hash_byte;
    forward.clear();
    backward.clear();
    Runtime rt;
    rt.run_with_card(card.folder(), [] {
        ResourceManifestReader* r = resource_manifest_reader_alloc(static_cast<Storage*>(kora_record_open("storage")));
        ASSERT_TRUE(resource_manifest_reader_open(r, "/ext/Manifest"));
        while (const ResourceManifestEntry* e = resource_manifest_reader_next(r)) {
            forward.push_back(describe(e));
            if (e->type == ResourceManifestEntryTypeFile) {
                first_hash_byte = e->hash[0];
                last_hash_byte = e->hash[15];
            }
        }
        while (const ResourceManifestEntry* e = resource_manifest_reader_previous(r)) backward.push_back(describe(e));
        resource_manifest_reader_free(r);
    });
    const std::vector<std::string> expected = {"1 1.2 0", "2 1700000000 0", "3 a 0", "3 a/b 0",
                                               "4 dir/name:with:colons 123", "4 a/b/c.bin 7"};
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(backward, std::vector<std::string>(expected.rbegin(), expected.rend()));
    EXPECT_EQ(first_hash_byte, 0x01);
    EXPECT_EQ(last_hash_byte, 0xEF);
}

TEST(ResourceManifest, AnUnparsableSizeEndsTheReading) {
    TempCard card;
    card.write(card.ext("Manifest"), "D:a\nF:" + kHash + ":big:x\nD:never\n");
    static std::vector<std::string> read;
    read.clear();
    Runtime rt;
    rt.run_with_card(card.folder(), [] {
        ResourceManifestReader* r = resource_manifest_reader_alloc(static_cast<Storage*>(kora_record_open("storage")));
        ASSERT_TRUE(resource_manifest_reader_open(r, "/ext/Manifest"));
        while (const ResourceManifestEntry* e = resource_manifest_reader_next(r)) read.push_back(describe(e));
        resource_manifest_reader_free(r);
    });
    EXPECT_EQ(read, std::vector<std::string>{"3 a 0"});
}

// A manifest longer than the reader's window (1 KiB), so that reading it needs the card more
// than once in either direction: 100 files "dir/file_NNN.bin".
std::string long_manifest() {
    std::string text = "V:long\n";
    for (int i = 0; i < 100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "dir/file_%03d.bin", i);
        text += "F:" + kHash + ":1:" + name + "\n";
    }
    return text;
}

bool whole_file_name(const std::string& described) {
    return described.size() == std::string("4 dir/file_000.bin 1").size() && described.rfind("4 dir/file_", 0) == 0;
}

// The card leaves the slot in the middle of a walk. The reader stops there and says so; it never
// hands out a line the failed read cut short (its path would name another file), and never halts
// the device.
TEST(ResourceManifest, ACardThatFailsEndsTheWalkAsAFailureInEitherDirection) {
    struct Case {
        const char* what;
        int forward_before;  // entries read forwards before the card goes (-1: all of them)
        int backward_before;  // entries read backwards before it goes
    };
    const Case cases[] = {
        {"forwards, after the first window", 5, 0},
        {"backwards, from the end", -1, 0},
        {"backwards, past the first window", -1, 30},
    };
    for (const Case& c : cases) {
        TempCard card;
        card.write(card.ext("Manifest"), long_manifest());
        static const Case* current;
        static std::vector<std::string> forward, backward;
        static bool failed;
        current = &c;
        forward.clear();
        backward.clear();
        failed = false;
        Runtime rt;
        rt.run_with_card(card.folder(), [] {
            ResourceManifestReader* r = resource_manifest_reader_alloc(static_cast<Storage*>(kora_record_open("storage")));
            ASSERT_TRUE(resource_manifest_reader_open(r, "/ext/Manifest"));
            auto pull = [] { sim::testing::current_runtime().simulation.sd_card.eject(); };
            while (const ResourceManifestEntry* e = resource_manifest_reader_next(r)) {
                forward.push_back(describe(e));
                if (int(forward.size()) == current->forward_before) pull();
            }
            if (current->forward_before < 0 && current->backward_before == 0) pull();
            while (const ResourceManifestEntry* e = resource_manifest_reader_previous(r)) {
                backward.push_back(describe(e));
                if (int(backward.size()) == current->backward_before) pull();
            }
            failed = resource_manifest_reader_failed(r);
            resource_manifest_reader_free(r);
        });
        EXPECT_TRUE(failed) << c.what;
        const std::vector<std::string>& last = c.forward_before < 0 ? backward : forward;
        for (size_t i = 1; i < last.size(); ++i) EXPECT_TRUE(whole_file_name(last[i])) << c.what << ": " << last[i];
        // What was read before the card went is all there, and the walk stopped short of the rest.
        if (c.forward_before >= 0) {
            EXPECT_GE(forward.size(), size_t(c.forward_before)) << c.what;
            EXPECT_LT(forward.size(), 101u) << c.what;
        } else {
            EXPECT_EQ(forward.size(), 101u) << c.what;
            EXPECT_GE(backward.size(), size_t(c.backward_before)) << c.what;
            EXPECT_LT(backward.size(), 101u) << c.what;
        }
    }
}

}  // namespace
