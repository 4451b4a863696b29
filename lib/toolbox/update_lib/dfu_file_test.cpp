// DfuSe files from the card: checks, the element walk, and bad files of every shape.
#include "toolbox/update_lib/dfu_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dfuse.h"
#include "kora/core/record.h"
#include "kora_hal/kora_hal_flash.h"
#include "board/board.h"
#include "testing/card.h"
#include "testing/runtime.h"

using sim::testing::Runtime;
using sim::testing::TempCard;

namespace {

constexpr uint32_t kBase = 0x08000000;
constexpr uint32_t kEnd = 0x08400000;

std::vector<std::string> g_events;

bool record_page(uint8_t page, const uint8_t*, uint16_t length) {
    g_events.push_back("page " + std::to_string(page) + " " + std::to_string(length));
    return true;
}
void record_progress(uint8_t percent, void*) { g_events.push_back(std::to_string(percent) + "%"); }
bool inside_flash(size_t address) { return address >= kBase && address < kora_hal_flash_get_free_end_address(); }

struct Walk {
    uint8_t targets = 0;
    bool crc = false;
    bool walked = false;
    std::vector<std::string> events;
    std::string log;
};

// Checks and walks `file` as /ext/fw.dfu on the simulated card.
Walk walk(const std::string& file, DfuPageTaskCb page_cb = record_page, uint16_t flash_kb = 4096) {
    TempCard card;
    card.write(card.ext("fw.dfu"), file);
    static Walk result;
    static DfuPageTaskCb callback;
    result = {};
    callback = page_cb;
    g_events.clear();
    Runtime rt;
    rt.with_storage = true;
    rt.simulation.sd_card.insert(card.folder());
    rt.simulation.flash.set_size_kb(flash_kb);
    const auto r = rt.run([] {
        File* f = storage_file_alloc(static_cast<Storage*>(kora_record_open("storage")));
        EXPECT_TRUE(storage_file_open(f, "/ext/fw.dfu", FSAM_READ, FSOM_OPEN_EXISTING));
        result.crc = dfu_file_validate_crc(f, nullptr, nullptr);
        result.targets = dfu_file_validate_headers(f, &hlx_dfu_params);
        const DfuUpdateTask task = {callback, record_progress, inside_flash, nullptr};
        result.walked = dfu_file_process_targets(&task, f, result.targets != 0 ? result.targets : 1);
        storage_file_free(f);
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    result.events = g_events;
    result.log = rt.log();
    return result;
}

std::string bytes(size_t n, char fill = 'x') { return std::string(n, fill); }

TEST(DfuFile, ElementWrittenPageByPageWithProgress) {
    const Walk w = walk(dfuse::build({{kBase, bytes(20000)}}));
    EXPECT_TRUE(w.crc);
    EXPECT_EQ(w.targets, 1);
    EXPECT_TRUE(w.walked);
    EXPECT_EQ(w.events, (std::vector<std::string>{"0%", "page 0 8192", "40%", "page 1 8192", "81%", "page 2 3616", "100%"}));
}

TEST(DfuFile, ElementsWhollyOutsideTheFlashAreSkippedAndTheWalkGoesOn) {
    // A 2 MiB part: its last page (255) is still within reach of the 8-bit page argument.
    constexpr uint32_t end = kBase + 0x200000;
    const Walk w = walk(dfuse::build({{kBase - 8192, bytes(8192)},  // ends right below the base
                                      {end, bytes(100)},            // starts right at the end
                                      {end - 8192, bytes(8192)},    // ends exactly at the end: written
                                      {kBase + 8192, ""}}),         // empty: nothing to write
                        record_page, 2048);
    EXPECT_TRUE(w.walked);
    EXPECT_EQ(w.events, (std::vector<std::string>{"0%", "100%", "0%", "100%", "0%", "page 255 8192", "100%", "0%", "100%"}));
    EXPECT_NE(w.log.find("[W][DfuFile] \033[0mUpdate task address callback failed for element at 0x07FFE000, size 8192, skipping"),
              std::string::npos)
        << w.log;
}

// An element with one end in flash and the other outside it is not "for another memory": writing
// the part inside would install a cut image, so the walk fails there, before any page of it.
TEST(DfuFile, AnElementAcrossAnEdgeOfTheFlashFailsTheWalk) {
    constexpr uint32_t end = kBase + 0x200000;  // a 2 MiB part
    struct Case {
        const char* what;
        dfuse::Element element;
    };
    const Case cases[] = {
        {"one byte past the end", {end - 8192, bytes(8193)}},
        {"two pages over the end", {end - 8192, bytes(16384)}},
        {"from below the base into page 0", {kBase - 8192, bytes(16384)}},
        {"past the end of the address space", {0xFFFFE000u, bytes(16384)}},
    };
    for (const Case& c : cases) {
        const Walk w = walk(dfuse::build({{kBase, bytes(100)}, c.element}), record_page, 2048);
        EXPECT_FALSE(w.walked) << c.what;
        EXPECT_EQ(w.events, (std::vector<std::string>{"0%", "page 0 100", "100%", "0%"})) << c.what;
        EXPECT_EQ(w.log.find("skipping"), std::string::npos) << c.what;
    }
}

// The structure pass that runs before the first erase refuses the same elements, and also one
// that covers the whole flash with both its ends outside (which the address callback of the walk
// cannot see).
TEST(DfuFile, TheStructureCheckRefusesElementsAcrossAnEdgeOfTheFlash) {
    const DfuFlashWindow flash = {kBase, kBase + 4 * 8192, 8192};
    struct Case {
        const char* what;
        uint32_t address;
        uint32_t size;
        DfuLayoutResult result;
    };
    const Case cases[] = {
        {"inside", kBase + 8192, 8192, DfuLayoutOk},
        {"wholly below", kBase - 2 * 8192, 2 * 8192, DfuLayoutNothingToWrite},
        {"wholly above", kBase + 4 * 8192, 100, DfuLayoutNothingToWrite},
        {"past the end", kBase + 3 * 8192, 8193, DfuLayoutAcrossFlashEdge},
        {"from below into the flash", kBase - 8192, 8193, DfuLayoutAcrossFlashEdge},
        {"over the whole flash", kBase - 8192, 6 * 8192, DfuLayoutAcrossFlashEdge},
        {"past 0xFFFFFFFF", 0xFFFFE000u, 16384, DfuLayoutAddressWraps},
    };
    for (const Case& c : cases) {
        // Only the headers are read; the element's data is taken as there.
        const std::string file = dfuse::build({{c.address, ""}});
        static std::string header;
        header = file.substr(0, 11 + 274 + 8);
        header[11 + 274 + 4] = char(c.size & 0xFF);
        header[11 + 274 + 5] = char((c.size >> 8) & 0xFF);
        header[11 + 274 + 6] = char((c.size >> 16) & 0xFF);
        header[11 + 274 + 7] = char((c.size >> 24) & 0xFF);
        auto read = [](void*, uint32_t offset, void* buffer, uint32_t length) {
            if (offset > header.size() || header.size() - offset < length) return false;
            header.copy(static_cast<char*>(buffer), length, offset);
            return true;
        };
        const uint32_t file_size = uint32_t(header.size() + c.size + 16);
        EXPECT_EQ(dfu_layout_check(file_size, 1, &flash, read, nullptr).result, c.result) << c.what;
    }
}

TEST(DfuFile, HeaderChecks) {
    struct Case {
        const char* what;
        std::string file;
        bool crc;
        uint8_t targets;
    };
    dfuse::Suffix old_dfu;
    old_dfu.bcd_dfu = 0x0100;
    dfuse::Suffix other_vendor;
    other_vendor.vendor = 0x1234;
    std::string bad_crc = dfuse::build({{kBase, bytes(64)}});
    bad_crc[20] ^= 1;
    const Case cases[] = {
        {"no targets, correct CRC", dfuse::build({}, {}, 0), true, 0},
        {"bcdDFU 0x0100", dfuse::build({{kBase, bytes(64)}}, old_dfu), true, 0},
        {"vendor 0x1234", dfuse::build({{kBase, bytes(64)}}, other_vendor), true, 0},
        {"one flipped bit", bad_crc, false, 1},
    };
    for (const Case& c : cases) {
        const Walk w = walk(c.file);
        EXPECT_EQ(w.crc, c.crc) << c.what;
        EXPECT_EQ(w.targets, c.targets) << c.what;
    }
}

TEST(DfuFile, ElementAtAnUnalignedAddressFails) {
    const Walk w = walk(dfuse::build({{kBase + 4096, bytes(100)}}));
    EXPECT_EQ(w.targets, 1);
    EXPECT_FALSE(w.walked);
}

TEST(DfuFile, AnElementBeyondTheReachOfThePageArgumentFails) {
    // Page 511 of a 4 MiB part does not fit the 8-bit page number: the element cannot be written.
    const Walk w = walk(dfuse::build({{kEnd - 8192, bytes(100)}}));
    EXPECT_FALSE(w.walked);
}

TEST(DfuFile, TruncatedAndLyingFilesFailCleanly) {
    const std::string good = dfuse::build({{kBase, bytes(9000)}});
    // Cut inside the prefix, the target prefix, the element header, the data and the suffix.
    for (size_t cut : {size_t(5), size_t(11), size_t(100), size_t(285), size_t(289), size_t(2000), good.size() - 8}) {
        const Walk w = walk(good.substr(0, cut));
        EXPECT_FALSE(w.crc) << cut;
        EXPECT_EQ(w.targets, 0) << cut;
        // The walk on its own: whatever lies before the end of the element data is missing.
        if (cut < 11 + 274 + 8 + 9000) EXPECT_FALSE(w.walked) << cut;
    }
    // An element claiming more data than the file holds, and an absurd element count.
    std::string lying = good;
    lying[11 + 274 + 4] = char(0xFF);
    lying[11 + 274 + 7] = char(0x7F);
    EXPECT_FALSE(walk(lying).walked);
    std::string many = good;
    for (int i = 0; i < 4; ++i) many[11 + 270 + i] = char(0xFF);
    EXPECT_FALSE(walk(many).walked);
}

// The compare pass reads flash with plain loads.
bool compare_with_flash(uint8_t page, const uint8_t* data, uint16_t length) {
    return std::memcmp(reinterpret_cast<const void*>(uintptr_t(kBase + page * 8192u)), data, length) == 0;
}

TEST(DfuFile, OneDifferentByteFailsTheCompare) {
    const std::string image = bytes(10000, 'f');
    TempCard card;
    card.write(card.ext("fw.dfu"), dfuse::build({{kBase, image}}));
    std::string changed = image;
    changed[9999] = 'g';
    card.write(card.ext("changed.dfu"), dfuse::build({{kBase, changed}}));
    static bool same, different;
    Runtime rt;
    rt.with_storage = true;
    rt.simulation.sd_card.insert(card.folder());
    rt.run([] {
        File* f = storage_file_alloc(static_cast<Storage*>(kora_record_open("storage")));
        const DfuUpdateTask write = {[](uint8_t page, const uint8_t* data, uint16_t length) {
                                         kora_hal_flash_program_page(page, data, length);
                                         return true;
                                     },
                                     nullptr, inside_flash, nullptr};
        const DfuUpdateTask compare = {compare_with_flash, nullptr, inside_flash, nullptr};
        storage_file_open(f, "/ext/fw.dfu", FSAM_READ, FSOM_OPEN_EXISTING);
        EXPECT_TRUE(dfu_file_process_targets(&write, f, 1));
        same = dfu_file_process_targets(&compare, f, 1);
        storage_file_close(f);
        storage_file_open(f, "/ext/changed.dfu", FSAM_READ, FSOM_OPEN_EXISTING);
        different = dfu_file_process_targets(&compare, f, 1);
        storage_file_free(f);
    });
    EXPECT_TRUE(same);
    EXPECT_FALSE(different);
}

}  // namespace
