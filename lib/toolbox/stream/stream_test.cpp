// Streams over card files: lines, character search, seeks that clamp, the buffered stream's
// cache in both directions, and delete-and-insert through the scratch file.
#include "toolbox/stream/stream.h"

#include <gtest/gtest.h>

#include <string>

#include "board/board.h"
#include "kora/core/record.h"
#include "testing/card.h"
#include "testing/runtime.h"
#include "toolbox/stream/buffered_file_stream.h"
#include "toolbox/stream/file_stream.h"

using sim::testing::Runtime;
using sim::testing::TempCard;

namespace {

Storage* g_storage;

void with_card(const TempCard& card, std::function<void()> body) {
    Runtime rt;
    rt.run_with_card(card.folder(), [&body] {
        g_storage = static_cast<Storage*>(kora_record_open("storage"));
        body();
    });
    EXPECT_TRUE(card.sentinel_untouched());
}

// A stream of either kind opened on `path`.
Stream* open(bool buffered, const char* path, FS_AccessMode access = FSAM_READ, FS_OpenMode mode = FSOM_OPEN_EXISTING) {
    Stream* s = buffered ? buffered_file_stream_alloc(g_storage) : file_stream_alloc(g_storage);
    const bool ok = buffered ? buffered_file_stream_open(s, path, access, mode) : file_stream_open(s, path, access, mode);
    EXPECT_TRUE(ok) << path;
    return s;
}

std::string read_all(Stream* s) {
    std::string text;
    uint8_t chunk[100];
    size_t n;
    while ((n = stream_read(s, chunk, sizeof chunk)) > 0) text.append(reinterpret_cast<char*>(chunk), n);
    return text;
}

TEST(Stream, LinesAndCharacterSearchOnBothKinds) {
    TempCard card;
    const std::string long_line(70, 'x');
    card.write(card.ext("lines.txt"), "ab\r\ncd");
    card.write(card.ext("more.txt"), "\n" + long_line + "\nend");
    static std::string long_text;
    long_text = long_line;
    with_card(card, [] {
        for (bool buffered : {false, true}) {
            Stream* s = open(buffered, "/ext/lines.txt");
            KoraString* line = kora_string_alloc();
            EXPECT_TRUE(stream_read_line(s, line));
            EXPECT_STREQ(kora_string_get_cstr(line), "ab\n");
            EXPECT_TRUE(stream_read_line(s, line));
            EXPECT_STREQ(kora_string_get_cstr(line), "cd");
            EXPECT_FALSE(stream_read_line(s, line));
            EXPECT_TRUE(kora_string_empty(line));
            // Backwards from the end finds the line feed; the byte under the position is not examined.
            EXPECT_TRUE(stream_seek_to_char(s, '\n', StreamDirectionBackward));
            EXPECT_EQ(stream_tell(s), 3u);
            EXPECT_FALSE(stream_seek_to_char(s, '\n', StreamDirectionBackward));
            EXPECT_EQ(stream_tell(s), 3u);
            EXPECT_TRUE(stream_rewind(s));
            EXPECT_FALSE(stream_seek_to_char(s, '\n', StreamDirectionBackward));  // from 0: at once
            EXPECT_EQ(stream_tell(s), 0u);
            EXPECT_TRUE(stream_seek_to_char(s, 'd', StreamDirectionForward));
            EXPECT_EQ(stream_tell(s), 5u);
            EXPECT_FALSE(stream_seek_to_char(s, 'a', StreamDirectionForward));  // from the last byte
            EXPECT_EQ(stream_tell(s), 5u);
            EXPECT_FALSE(stream_seek_to_char(s, 'a', StreamDirection(7)));
            EXPECT_EQ(stream_tell(s), 5u);
            stream_free(s);

            s = open(buffered, "/ext/more.txt");
            EXPECT_TRUE(stream_read_line(s, line));
            EXPECT_STREQ(kora_string_get_cstr(line), "\n");  // an empty line
            EXPECT_TRUE(stream_read_line(s, line));
            EXPECT_EQ(std::string(kora_string_get_cstr(line)), long_text + "\n");  // longer than a chunk
            EXPECT_TRUE(stream_read_line(s, line));
            EXPECT_STREQ(kora_string_get_cstr(line), "end");
            kora_string_free(line);
            stream_free(s);
        }
    });
}

TEST(Stream, SeeksClampAndTheCacheKeepsThePosition) {
    TempCard card;
    std::string content;
    for (int i = 0; i < 3000; ++i) content.push_back(char('a' + i % 26));
    card.write(card.ext("data.bin"), content);
    with_card(card, [] {
        Stream* s = open(false, "/ext/data.bin");
        EXPECT_FALSE(stream_seek(s, -1, StreamOffsetFromStart));
        EXPECT_EQ(stream_tell(s), 0u);
        EXPECT_FALSE(stream_seek(s, 3001, StreamOffsetFromStart));
        EXPECT_EQ(stream_tell(s), 3000u);
        EXPECT_TRUE(stream_eof(s));
        stream_free(s);

        s = open(true, "/ext/data.bin");
        uint8_t bytes[10];
        EXPECT_EQ(stream_read(s, bytes, 10), 10u);
        EXPECT_EQ(stream_tell(s), 10u);  // 1024 bytes were read ahead
        EXPECT_EQ(stream_read(s, bytes, 1), 1u);
        EXPECT_EQ(bytes[0], 'a' + 10);
        EXPECT_TRUE(stream_seek(s, -6, StreamOffsetFromCurrent));  // inside the cache
        EXPECT_EQ(stream_tell(s), 5u);
        EXPECT_EQ(stream_read(s, bytes, 1), 1u);
        EXPECT_EQ(bytes[0], 'a' + 5);
        EXPECT_TRUE(stream_seek(s, 2000, StreamOffsetFromCurrent));  // past the cache
        EXPECT_EQ(stream_tell(s), 2006u);
        EXPECT_EQ(stream_read(s, bytes, 1), 1u);
        EXPECT_EQ(bytes[0], 'a' + 2006 % 26);
        EXPECT_TRUE(stream_seek(s, -2000, StreamOffsetFromCurrent));  // back past the cache
        EXPECT_EQ(stream_tell(s), 7u);
        EXPECT_EQ(stream_read(s, bytes, 1), 1u);
        EXPECT_EQ(bytes[0], 'a' + 7);
        EXPECT_EQ(stream_size(s), 3000u);
        EXPECT_TRUE(buffered_file_stream_close(s));
        stream_free(s);
    });
}

TEST(Stream, BufferedWritesReachTheFileAndMixWithReads) {
    TempCard card;
    card.write(card.ext("w.txt"), "0123456789");
    with_card(card, [] {
        Stream* s = open(true, "/ext/w.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING);
        uint8_t two[2];
        EXPECT_EQ(stream_read(s, two, 2), 2u);
        EXPECT_EQ(stream_write(s, reinterpret_cast<const uint8_t*>("AB"), 2), 2u);  // at the logical position
        EXPECT_EQ(stream_tell(s), 4u);
        std::string big(2500, 'z');
        EXPECT_EQ(stream_write(s, reinterpret_cast<const uint8_t*>(big.data()), big.size()), big.size());
        EXPECT_EQ(stream_size(s), 2504u);
        EXPECT_TRUE(stream_rewind(s));
        const std::string text = read_all(s);
        EXPECT_EQ(text, "01AB" + big);
        EXPECT_TRUE(buffered_file_stream_close(s));
        stream_free(s);
    });
    EXPECT_EQ(card.read(card.ext("w.txt")), "01AB" + std::string(2500, 'z'));
}

// The buffered stream must be indistinguishable from the plain one: the same random walk of
// seeks (inside, before and past its window), reads, line reads, character searches, writes and
// rewrites on two copies of a file gives the same answers and leaves the same bytes.
TEST(Stream, BufferedStreamAnswersAsThePlainOneDoes) {
    for (bool writing : {false, true}) {
        TempCard card;
        std::string content;
        for (int i = 0; i < 5000; ++i) content.push_back(i % 37 == 36 ? '\n' : char('a' + i % 26));
        card.write(card.ext("plain.txt"), content);
        card.write(card.ext("buffered.txt"), content);
        static bool g_writing;
        g_writing = writing;
        with_card(card, [] {
            const FS_AccessMode access = g_writing ? FSAM_READ_WRITE : FSAM_READ;
            Stream* plain = open(false, "/ext/plain.txt", access);
            Stream* buffered = open(true, "/ext/buffered.txt", access);
            uint32_t seed = 12345;
            auto random = [&seed](uint32_t n) {
                seed = seed * 1103515245u + 12345u;
                return (seed >> 8) % n;
            };
            KoraString* line_p = kora_string_alloc();
            KoraString* line_b = kora_string_alloc();
            // One step; a failed assertion ends the step, the loop then stops and the streams close.
            auto step_once = [&](int step) {
                uint32_t op = random(g_writing ? 11 : 9);
                if (op == 10 && random(8) != 0) op = 8;  // a rewrite through the scratch file is slow: rarely
                const auto size = int32_t(stream_size(plain));
                SCOPED_TRACE(testing::Message() << "step " << step << " op " << op);
                switch (op) {
                    case 0:
                    case 1: {  // most walks go backwards a little, as a line reader does
                        const int32_t to = int32_t(stream_tell(plain)) - int32_t(random(1200)) + 100;
                        ASSERT_EQ(stream_seek(plain, to, StreamOffsetFromStart), stream_seek(buffered, to, StreamOffsetFromStart));
                        break;
                    }
                    case 2: {
                        const int32_t by = int32_t(random(3000)) - 1500;
                        ASSERT_EQ(stream_seek(plain, by, StreamOffsetFromCurrent),
                                  stream_seek(buffered, by, StreamOffsetFromCurrent));
                        break;
                    }
                    case 3: {
                        const int32_t by = -int32_t(random(uint32_t(size) + 5));
                        ASSERT_EQ(stream_seek(plain, by, StreamOffsetFromEnd), stream_seek(buffered, by, StreamOffsetFromEnd));
                        break;
                    }
                    case 4: {
                        uint8_t a[1500], b[1500];
                        const size_t n = random(sizeof a);
                        const size_t got = stream_read(plain, a, n);
                        ASSERT_EQ(got, stream_read(buffered, b, n));
                        ASSERT_EQ(std::string(reinterpret_cast<char*>(a), got), std::string(reinterpret_cast<char*>(b), got));
                        break;
                    }
                    case 5:
                        ASSERT_EQ(stream_read_line(plain, line_p), stream_read_line(buffered, line_b));
                        ASSERT_STREQ(kora_string_get_cstr(line_p), kora_string_get_cstr(line_b));
                        break;
                    case 6:
                    case 7: {
                        const auto direction = op == 6 ? StreamDirectionBackward : StreamDirectionForward;
                        ASSERT_EQ(stream_seek_to_char(plain, '\n', direction), stream_seek_to_char(buffered, '\n', direction));
                        break;
                    }
                    case 8:
                        ASSERT_EQ(stream_eof(plain), stream_eof(buffered));
                        break;
                    case 9: {
                        const std::string text(random(1200), char('A' + random(26)));
                        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
                        ASSERT_EQ(stream_write(plain, bytes, text.size()), stream_write(buffered, bytes, text.size()));
                        break;
                    }
                    case 10: {
                        const size_t remove = random(300);
                        auto insert = [](Stream* scratch, const void*) {
                            return stream_write(scratch, reinterpret_cast<const uint8_t*>("inserted"), 8) == 8;
                        };
                        ASSERT_EQ(stream_delete_and_insert(plain, remove, insert, nullptr),
                                  stream_delete_and_insert(buffered, remove, insert, nullptr));
                        break;
                    }
                }
                ASSERT_EQ(stream_tell(plain), stream_tell(buffered));
                ASSERT_EQ(stream_size(plain), stream_size(buffered));
            };
            for (int step = 0; step < 4000 && !::testing::Test::HasFailure(); ++step) step_once(step);
            kora_string_free(line_p);
            kora_string_free(line_b);
            EXPECT_TRUE(buffered_file_stream_close(buffered));
            stream_free(plain);
            stream_free(buffered);
        });
        const std::string plain = card.read(card.ext("plain.txt")), buffered = card.read(card.ext("buffered.txt"));
        EXPECT_TRUE(plain == buffered) << "writing " << writing << ": " << plain.size() << " and " << buffered.size()
                                       << " bytes";
    }
}

TEST(Stream, DeleteAndInsertRewritesThroughAScratchFile) {
    struct Case {
        bool buffered;
        size_t position;
        size_t delete_size;
        const char* insert;
        const char* result;
        size_t position_after;
    };
    const Case cases[] = {
        {false, 6, 5, "there", "hello there!", 11},
        {true, 6, 5, "there", "hello there!", 11},
        {false, 6, 100, "you", "hello you", 9},  // more than the rest: deletes to the end
        {true, 0, 0, ">", ">hello world!", 1},
    };
    for (const Case& c : cases) {
        TempCard card;
        card.write(card.ext("edit.txt"), "hello world!");
        static const Case* current;
        current = &c;
        with_card(card, [] {
            Stream* s = open(current->buffered, "/ext/edit.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING);
            EXPECT_TRUE(stream_seek(s, int32_t(current->position), StreamOffsetFromStart));
            const bool ok = stream_delete_and_insert(s, current->delete_size, [](Stream* scratch, const void* text) {
                const char* t = static_cast<const char*>(text);
                return stream_write(scratch, reinterpret_cast<const uint8_t*>(t), strlen(t)) == strlen(t);
            }, current->insert);
            EXPECT_TRUE(ok);
            EXPECT_EQ(stream_tell(s), current->position_after);
            stream_free(s);
        });
        EXPECT_EQ(card.read(card.ext("edit.txt")), c.result);
        EXPECT_FALSE(std::filesystem::exists(card.ext(".scratch.pad")));
    }
}

// A failed edit leaves the file as it was and takes its scratch file with it, on both kinds of
// stream; the scratch is a name of its own, so someone else's "/ext/.scratch.pad" stays as it is.
// With the card gone nothing can be removed any more, but nothing halts either.
TEST(Stream, AFailedDeleteAndInsertLeavesTheFileAndNoScratchBehind) {
    enum class Failure { Callback, CardWrites, CardPulled };
    struct Case {
        const char* what;
        bool buffered;
        Failure failure;
        bool scratch_left;  // the numbered scratch file is still on the card
    };
    const Case cases[] = {
        {"the inserted content cannot be written", false, Failure::Callback, false},
        {"the inserted content cannot be written (buffered)", true, Failure::Callback, false},
        {"card writes fail", false, Failure::CardWrites, false},
        {"card writes fail (buffered)", true, Failure::CardWrites, false},
        {"the card leaves once the scratch is open", true, Failure::CardPulled, true},
    };
    const std::string original(3000, 'o');
    for (const Case& c : cases) {
        TempCard card;
        card.write(card.ext("edit.txt"), original);
        card.write(card.ext(".scratch.pad"), "someone else's");
        static const Case* current;
        static bool ok;
        current = &c;
        ok = true;
        Runtime rt;
        rt.run_with_card(card.folder(), [] {
            g_storage = static_cast<Storage*>(kora_record_open("storage"));
            sim::Board& board = sim::testing::current_runtime().simulation;
            if (current->failure == Failure::CardWrites) board.sd_card.fail_writes_after(1000);
            if (current->failure == Failure::CardPulled) board.remove_card_after(sim::Board::CardCall::Open, ".scratch1.pad");
            Stream* s = open(current->buffered, "/ext/edit.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING);
            EXPECT_TRUE(stream_seek(s, 100, StreamOffsetFromStart));
            ok = stream_delete_and_insert(s, 10, [](Stream* scratch, const void*) {
                if (current->failure == Failure::Callback) return false;
                const std::string inserted(500, 'i');
                return stream_write(scratch, reinterpret_cast<const uint8_t*>(inserted.data()), inserted.size()) ==
                       inserted.size();
            }, nullptr);
            stream_free(s);
        });
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(card.read(card.ext("edit.txt")), original) << c.what;
        EXPECT_EQ(card.read(card.ext(".scratch.pad")), "someone else's") << c.what;
        EXPECT_EQ(std::filesystem::exists(card.ext(".scratch1.pad")), c.scratch_left) << c.what;
    }
}

TEST(Stream, WrongKindsAndNullsAreFatalChecks) {
    TempCard card;
    struct Case {
        std::function<void()> body;
        const char* message;
    };
    const Case cases[] = {
        {[] { file_stream_open(buffered_file_stream_alloc(g_storage), "/ext/x", FSAM_READ, FSOM_OPEN_EXISTING); },
         "not a file stream"},
        {[] { buffered_file_stream_close(file_stream_alloc(g_storage)); }, "not a buffered file stream"},
        {[] { stream_tell(nullptr); }, "null stream"},
        {[] { stream_read_line(file_stream_alloc(g_storage), nullptr); }, "null result string"},
    };
    for (const Case& c : cases) {
        Runtime rt;
        rt.with_storage = true;
        rt.expect_crash = true;
        rt.simulation.sd_card.insert(card.folder());
        static const Case* current;
        current = &c;
        const auto r = rt.run([] {
            g_storage = static_cast<Storage*>(kora_record_open("storage"));
            current->body();
        });
        EXPECT_EQ(r.message, c.message);
    }
}

}  // namespace
