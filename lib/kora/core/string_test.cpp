#include "kora/core/string.h"

#include <gtest/gtest.h>

#include "sim/simulation.h"

namespace {

// KoraString allocates from the device heap: run on a bare simulated device.
void on_device(std::function<void()> body) {
    sim::Simulation s;
    ASSERT_EQ(s.run(std::move(body)).outcome, sim::Outcome::Returned);
}

TEST(KoraString, EditingAndSearching) {
    on_device([] {
        KoraString* s = kora_string_alloc_printf("%s-%d", "abc", 42);
        EXPECT_STREQ(kora_string_get_cstr(s), "abc-42");
        kora_string_cat_printf(s, "/%02x", 10);
        kora_string_cat_str(s, "/tail");
        EXPECT_STREQ(kora_string_get_cstr(s), "abc-42/0a/tail");
        EXPECT_EQ(kora_string_size(s), 14u);
        EXPECT_EQ(kora_string_search_str(s, "42", 0), 4u);
        EXPECT_EQ(kora_string_search_str(s, "zz", 0), KORA_STRING_FAILURE);
        EXPECT_EQ(kora_string_search_char(s, '/', 0), 6u);
        EXPECT_EQ(kora_string_search_rchar(s, '/', 0), 9u);
        EXPECT_EQ(kora_string_search_char(s, '/', 10), KORA_STRING_FAILURE);
        EXPECT_TRUE(kora_string_start_with_str(s, "abc"));
        EXPECT_TRUE(kora_string_end_with_str(s, "tail"));
        kora_string_mid(s, 4, 2);
        EXPECT_STREQ(kora_string_get_cstr(s), "42");
        kora_string_set_str(s, "  a b  \r\n");
        kora_string_trim(s);
        EXPECT_STREQ(kora_string_get_cstr(s), "a b");
        kora_string_set_str(s, "x.y.z");
        kora_string_replace_all_str(s, ".", "::");
        EXPECT_STREQ(kora_string_get_cstr(s), "x::y::z");
        kora_string_right(s, 3);
        EXPECT_STREQ(kora_string_get_cstr(s), "y::z");
        kora_string_left(s, 1);
        EXPECT_STREQ(kora_string_get_cstr(s), "y");
        kora_string_set_strn(s, "abcdef", 3);
        EXPECT_STREQ(kora_string_get_cstr(s), "abc");
        kora_string_set(s, s);  // itself
        kora_string_cat(s, s);
        EXPECT_STREQ(kora_string_get_cstr(s), "abcabc");
        kora_string_reset(s);
        EXPECT_TRUE(kora_string_empty(s));
        kora_string_utf8_push(s, 0x41);
        kora_string_utf8_push(s, 0xE9);
        kora_string_utf8_push(s, 0x20AC);
        kora_string_utf8_push(s, 0x1F600);
        EXPECT_STREQ(kora_string_get_cstr(s), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
        EXPECT_EQ(kora_string_utf8_length(s), 4u);
        KoraString* t = kora_string_alloc_set_str("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
        EXPECT_TRUE(kora_string_equal(s, t));
        EXPECT_EQ(kora_string_cmp(s, t), 0);
        kora_string_free(t);
        kora_string_free(s);
    });
}

}  // namespace
