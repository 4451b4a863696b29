// CRC of files and the JSON settings file, through the storage service.
#include "toolbox/json_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kora/core/record.h"
#include "board/board.h"
#include "services/storage/storage.h"
#include "testing/card.h"
#include "testing/runtime.h"
#include "toolbox/crc32_calc.h"

using sim::testing::Runtime;
using sim::testing::TempCard;

namespace {

void with_card(const TempCard& card, std::function<void()> body) {
    Runtime rt;
    EXPECT_EQ(rt.run_with_card(card.folder(), std::move(body)).outcome, sim::Outcome::DeadEnd);
}

std::vector<int> g_progress;

TEST(FileCrc, ProgressAfterEveryFullChunk) {
    TempCard card;
    card.write(card.ext("1024.bin"), std::string(1024, 'a'));
    card.write(card.ext("1000.bin"), std::string(1000, 'a'));
    card.write(card.ext("empty.bin"), "");
    card.write(card.ext("check.txt"), "123456789");
    with_card(card, [] {
        auto* storage = static_cast<Storage*>(kora_record_open("storage"));
        File* f = storage_file_alloc(storage);
        struct Case {
            const char* path;
            std::vector<int> progress;
        };
        for (const Case& c : {Case{"/ext/1024.bin", {50, 100}}, Case{"/ext/1000.bin", {51}}, Case{"/ext/empty.bin", {}}}) {
            g_progress.clear();
            ASSERT_TRUE(storage_file_open(f, c.path, FSAM_READ, FSOM_OPEN_EXISTING));
            uint32_t crc = 1;
            EXPECT_TRUE(crc32_calc_file(f, [](uint8_t p, void*) { g_progress.push_back(p); }, nullptr, &crc));
            if (std::string(c.path) == "/ext/empty.bin") EXPECT_EQ(crc, 0u);
            EXPECT_EQ(g_progress, c.progress) << c.path;
            storage_file_close(f);
        }
        ASSERT_TRUE(storage_file_open(f, "/ext/check.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        storage_file_seek(f, 4, true);  // the CRC always starts from the beginning
        uint32_t crc = 0;
        EXPECT_TRUE(crc32_calc_file(f, nullptr, nullptr, &crc));
        EXPECT_EQ(crc, 0xCBF43926u);
        storage_file_free(f);
    });
}

// A file that cannot be read whole has no CRC: a read that fails in the walk is an error, never
// the CRC of the part read before it.
TEST(FileCrc, ACardThatFailsIsAnErrorNeverAShorterCrc) {
    struct Case {
        const char* what;
        bool pulled_at_open;  // else after the first chunk
    };
    for (const Case& c : {Case{"the card leaves as the file opens", true}, Case{"the card leaves after a chunk", false}}) {
        TempCard card;
        card.write(card.ext("big.bin"), std::string(4096, 'b'));
        static const Case* current;
        static uint32_t crc;
        static bool read;
        current = &c;
        crc = 1;
        read = true;
        Runtime rt;
        rt.run_with_card(card.folder(), [] {
            sim::Board& board = sim::testing::current_runtime().simulation;
            if (current->pulled_at_open) board.remove_card_after(sim::Board::CardCall::Open, "big.bin");
            File* f = storage_file_alloc(static_cast<Storage*>(kora_record_open("storage")));
            ASSERT_TRUE(storage_file_open(f, "/ext/big.bin", FSAM_READ, FSOM_OPEN_EXISTING));
            read = crc32_calc_file(f, [](uint8_t, void*) { sim::testing::current_runtime().simulation.sd_card.eject(); },
                                   nullptr, &crc);
            storage_file_free(f);
        });
        EXPECT_FALSE(read) << c.what;
        EXPECT_EQ(crc, 0u) << c.what;
    }
}

TEST(JsonConfig, MissingFileGetsTheDefaultAndKeepsIt) {
    TempCard card;
    with_card(card, [] {
        int value = 0;
        int fallback = 5;
        EXPECT_EQ(json_config_read_single_int(const_cast<char*>("/ext/config.json"), const_cast<char*>("brightness"),
                                              &value, &fallback),
                  JsonConfigStatusMissing);
        EXPECT_EQ(value, 5);
        EXPECT_EQ(json_config_read_single_int(const_cast<char*>("/ext/config.json"), const_cast<char*>("brightness"),
                                              &value, &fallback),
                  JsonConfigStatusOk);
    });
    const std::string saved = card.read(card.ext("config.json"));
    EXPECT_NE(saved.find("\"brightness\":\t5"), std::string::npos) << saved;
}

TEST(JsonConfig, CorruptFileIsReplacedAndWritesRoundTrip) {
    TempCard card;
    card.write(card.ext("bad.json"), "{ not json");
    with_card(card, [] {
        char* path = const_cast<char*>("/ext/bad.json");
        int value = 0;
        JsonConfig* config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, path), JsonConfigStatusMissing);
        EXPECT_EQ(json_config_read_int(config, "level", &value, nullptr), JsonConfigStatusMissing);
        EXPECT_EQ(json_config_write_int(config, "level", 42), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_int(config, "level", 43), JsonConfigStatusOk);  // replaces
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_single_int(path, const_cast<char*>("other"), -3), JsonConfigStatusOk);
        EXPECT_EQ(json_config_read_single_int(path, const_cast<char*>("level"), &value, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(value, 43);
        EXPECT_EQ(json_config_read_single_int(path, const_cast<char*>("other"), &value, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(value, -3);
        // Storage refuses the path: an error, and the default is still handed back.
        int fallback = 9;
        EXPECT_EQ(json_config_read_single_int(const_cast<char*>("/nowhere/x.json"), const_cast<char*>("k"), &value,
                                              &fallback),
                  JsonConfigStatusError);
        EXPECT_EQ(value, 9);
    });
}

TEST(JsonConfig, DamagedRootsAndDuplicateKeysLoseNoSetting) {
    struct Case {
        const char* what;
        const char* file;
        int expected;  // what "level" reads after the file was opened once and a setting written
    };
    const Case cases[] = {
        {"array root", "[1]", 5},
        {"number root", "7", 5},
        {"duplicate key: the last one counts", "{\"level\": 1, \"level\": 2}", 2},
    };
    for (const Case& c : cases) {
        TempCard card;
        card.write(card.ext("config.json"), c.file);
        static int level;
        static int other;
        static int expected;
        expected = c.expected;
        with_card(card, [] {
            char* path = const_cast<char*>("/ext/config.json");
            int fallback = 5;
            json_config_read_single_int(path, const_cast<char*>("level"), &level, &fallback);
            EXPECT_EQ(json_config_write_single_int(path, const_cast<char*>("other"), 8), JsonConfigStatusOk);
            // Written once more: the new value is the one read back, never a stale twin.
            EXPECT_EQ(json_config_write_single_int(path, const_cast<char*>("level"), expected + 1), JsonConfigStatusOk);
            json_config_read_single_int(path, const_cast<char*>("level"), &level, nullptr);
            json_config_read_single_int(path, const_cast<char*>("other"), &other, nullptr);
        });
        EXPECT_EQ(level, c.expected + 1) << c.what;
        EXPECT_EQ(other, 8) << c.what;
        const std::string saved = card.read(card.ext("config.json"));
        EXPECT_EQ(saved.find("level"), saved.rfind("level")) << c.what << ": one key, once\n" << saved;
        EXPECT_EQ(saved.front(), '{') << c.what;
    }
}

}  // namespace
