// The resource manifest reader on the simulated card: usable and unusable lines, forwards and
// backwards.
#include "toolbox/update_lib/resources/manifest.h"

#include <gtest/gtest.h>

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

}  // namespace
