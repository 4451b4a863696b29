// CRC-32, integer parsing, hex, paths, colour and the low-pass filter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/simulation.h"
#include "toolbox/color.h"
#include "toolbox/crc32_calc.h"
#include "toolbox/dsp.h"
#include "toolbox/hex.h"
#include "toolbox/path.h"
#include "toolbox/strint.h"

namespace {

TEST(Crc32, CheckValueWholeAndInPieces) {
    EXPECT_EQ(crc32_calc_buffer(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_calc_buffer(crc32_calc_buffer(0, "1234", 4), "56789", 5), 0xCBF43926u);
    EXPECT_EQ(crc32_calc_buffer(0x12345678u, "x", 0), 0x12345678u);
    EXPECT_EQ(crc32_calc_buffer(0, "", 0), 0u);
}

TEST(Strint, ParsesWithPrefixesSignsAndLimits) {
    struct Case {
        const char* text;
        uint8_t base;
        StrintParseError error;
        uint32_t value;
        const char* rest;  // text at `end`, on success
    };
    const Case cases[] = {
        {"  42xyz", 0, StrintParseNoError, 42, "xyz"},
        {"+7", 0, StrintParseNoError, 7, ""},
        {"-1", 0, StrintParseSignError, 0, nullptr},
        {"+-1", 0, StrintParseSignError, 0, nullptr},
        {"", 0, StrintParseAbsentError, 0, nullptr},
        {"abc", 0, StrintParseAbsentError, 0, nullptr},
        {"0", 0, StrintParseNoError, 0, ""},
        {"0x", 0, StrintParseAbsentError, 0, nullptr},
        {"0x1F", 0, StrintParseNoError, 31, ""},
        {"017", 0, StrintParseNoError, 15, ""},
        {"0b101", 0, StrintParseNoError, 5, ""},
        {"4294967295", 0, StrintParseNoError, 4294967295u, ""},
        {"4294967296", 0, StrintParseOverflowError, 0, nullptr},
        {"99999999999999999999", 10, StrintParseOverflowError, 0, nullptr},
        {"0x1A", 10, StrintParseNoError, 1, "A"},
        {"\t\n 12 ", 10, StrintParseNoError, 12, " "},
        // Bases beyond the letters: the terminating NUL and punctuation are never digits.
        {"12", 100, StrintParseNoError, 102, ""},
        {"z!", 255, StrintParseNoError, 35, "!"},
    };
    for (const Case& c : cases) {
        uint32_t value = 0xDEAD;
        char* end = nullptr;
        EXPECT_EQ(strint_to_uint32(c.text, &end, &value, c.base), c.error) << '"' << c.text << '"';
        if (c.error == StrintParseNoError) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_STREQ(end, c.rest) << c.text;
        } else {
            EXPECT_EQ(value, 0xDEADu) << "untouched on error: " << c.text;
        }
    }
    uint64_t magnitude = 0;
    bool negative = false;
    EXPECT_EQ(strint_to_uint64_internal("-128", nullptr, &magnitude, &negative, 10, 128, 127), StrintParseNoError);
    EXPECT_TRUE(negative);
    EXPECT_EQ(magnitude, 128u);
    EXPECT_EQ(strint_to_uint64_internal("128", nullptr, &magnitude, &negative, 10, 128, 127), StrintParseOverflowError);
}

TEST(Hex, PairsToBytes) {
    uint8_t bytes[4] = {};
    EXPECT_TRUE(hex_chars_to_uint8("0aFf", bytes));
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0xFF);
    std::memset(bytes, 0, sizeof bytes);
    EXPECT_FALSE(hex_chars_to_uint8("0g", bytes));
    EXPECT_TRUE(hex_chars_to_uint8("abc", bytes));  // the odd last character is ignored
    EXPECT_EQ(bytes[0], 0xAB);
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_FALSE(hex_chars_to_uint8("a", bytes));
    EXPECT_FALSE(hex_chars_to_uint8("", bytes));
    uint8_t nibble = 7;
    EXPECT_FALSE(hex_char_to_hex_nibble('z', &nibble));
    EXPECT_EQ(nibble, 7);
}

TEST(Path, CleanupAppendConcatDirname) {
    sim::Simulation s;  // KoraString lives on the device heap
    s.run([] {
        struct Case {
            const char* input;
            const char* expected;
        };
        KoraString* out = kora_string_alloc();
        for (const Case& c : {Case{"/ext/update/pkg/update.json", "/ext/update/pkg"}, Case{"/ext/", ""},
                              Case{"name", "name"}, Case{" /ext/a/b// \n", "/ext/a"}}) {
            path_extract_dirname(c.input, out);
            EXPECT_STREQ(kora_string_get_cstr(out), c.expected) << c.input;
        }
        path_concat("/ext", "/assets/", out);
        EXPECT_STREQ(kora_string_get_cstr(out), "/ext/assets");
        kora_string_set_str(out, "/ext//");
        path_append(out, " x ");
        EXPECT_STREQ(kora_string_get_cstr(out), "/ext/x");
        kora_string_set_str(out, "/ext/");
        path_append(out, "/assets/x/");
        EXPECT_STREQ(kora_string_get_cstr(out), "/ext/assets/x");
        kora_string_set_str(out, "/ext");
        path_append(out, "");
        EXPECT_STREQ(kora_string_get_cstr(out), "/ext/");
        kora_string_set_str(out, "/");
        path_cleanup(out);
        EXPECT_STREQ(kora_string_get_cstr(out), "");
        kora_string_free(out);
    });
}

TEST(ColorAndFilter, Conversions) {
    const Color c = color_hex_to_rgb(0x123456);
    EXPECT_EQ(c.r, 0x12);
    EXPECT_EQ(c.g, 0x34);
    EXPECT_EQ(c.b, 0x56);
    EXPECT_FLOAT_EQ(dsp_low_pass(4.0f, 3.0f, 0.9f), 3.1f);
}

}  // namespace
