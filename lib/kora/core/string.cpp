/*
 * Implements a growable byte string that stays NUL-terminated, so its data can be handed to C
 * functions. Nearly all changes go through three helpers: assign replaces the contents, append
 * adds to the end, and format_at prints at an offset; each makes room through reserve, which may
 * move the data. Pointers from kora_string_get_cstr are therefore good only until the next change.
 * Cutting, trimming and replacing are built from the same helpers, and sizes and indexes count
 * bytes, not characters.
 */
#include "kora/core/string.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kora/core/check.h"

struct KoraString {
    char* data;  // always NUL-terminated
    // May count NUL bytes pushed as characters; functions based on strcmp or strstr stop at the
    // first of them.
    size_t size;
    size_t capacity;  // bytes available for characters, not counting the NUL
};

namespace {

// Doubles from at least 16, so repeated appends seldom copy: from capacity 16, a request for 40
// goes 32, 64 and allocates 65 bytes with the NUL. The capacity does not shrink.
void reserve(KoraString* s, size_t size) {
    if (size <= s->capacity) return;
    size_t capacity = s->capacity < 16 ? 16 : s->capacity;
    while (capacity < size) capacity *= 2;
    char* data = static_cast<char*>(malloc(capacity + 1));
    memcpy(data, s->data, s->size + 1);
    free(s->data);
    s->data = data;
    s->capacity = capacity;
}

// Null text is accepted only with length 0. The length must not run past the end of the text.
void assign(KoraString* s, const char* text, size_t length) {
    kora_check(s != nullptr && (text != nullptr || length == 0));
    // Text inside this string is shifted in place: it is no longer than what is there, so no room
    // is needed, and the ranges may overlap.
    if (text >= s->data && text <= s->data + s->size) {
        memmove(s->data, text, length);  // a part of itself
    } else {
        reserve(s, length);
        memcpy(s->data, text, length);
    }
    s->size = length;
    s->data[length] = '\0';
}

void append(KoraString* s, const char* text, size_t length) {
    kora_check(s != nullptr && (text != nullptr || length == 0));
    // The source may lie in this string, and reserve may free the old block. Keeping its offset
    // lets the copy read from the new one, so a string can be appended to itself.
    const size_t offset = text >= s->data && text <= s->data + s->size ? size_t(text - s->data) : SIZE_MAX;
    reserve(s, s->size + length);
    memcpy(s->data + s->size, offset == SIZE_MAX ? text : s->data + offset, length);
    s->size += length;
    s->data[s->size] = '\0';
}

// Measures first, then prints for real at the offset, dropping what followed it. With "ab", offset
// 2 and a result of "123", it reserves 5, writes 4 bytes including the NUL and sets the size to 5.
// A formatting error is returned before the string is touched.
int format_at(KoraString* s, size_t at, const char* format, va_list args) {
    kora_check(s != nullptr && format != nullptr);
    va_list measure;
    // Measuring uses up an argument list, so it works on a copy and leaves the original for the
    // second pass.
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return length;
    reserve(s, at + size_t(length));
    vsnprintf(s->data + at, size_t(length) + 1, format, args);
    s->size = at + size_t(length);
    return length;
}

}  // namespace

KoraString* kora_string_alloc(void) {
    auto* s = static_cast<KoraString*>(malloc(sizeof(KoraString)));
    s->data = static_cast<char*>(malloc(1));
    return s;
}

KoraString* kora_string_alloc_set_str(const char* text) {
    KoraString* s = kora_string_alloc();
    kora_string_set_str(s, text);
    return s;
}

KoraString* kora_string_alloc_printf(const char* format, ...) {
    KoraString* s = kora_string_alloc();
    va_list args;
    va_start(args, format);
    format_at(s, 0, format, args);
    va_end(args);
    return s;
}

void kora_string_free(KoraString* s) {
    kora_check(s != nullptr);
    free(s->data);
    free(s);
}

void kora_string_set(KoraString* s, const KoraString* source) { assign(s, source->data, source->size); }
void kora_string_set_str(KoraString* s, const char* text) {
    kora_check(text != nullptr);
    assign(s, text, strlen(text));
}
void kora_string_set_strn(KoraString* s, const char* text, size_t length) {
    kora_check(text != nullptr);
    // strnlen stops at the limit, so the text needs no NUL if it has at least that many bytes.
    assign(s, text, strnlen(text, length));
}
void kora_string_reset(KoraString* s) { assign(s, "", 0); }
void kora_string_cat(KoraString* s, const KoraString* tail) { append(s, tail->data, tail->size); }
void kora_string_cat_str(KoraString* s, const char* tail) {
    kora_check(tail != nullptr);
    append(s, tail, strlen(tail));
}
void kora_string_push_back(KoraString* s, char c) { append(s, &c, 1); }

int kora_string_printf(KoraString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = format_at(s, 0, format, args);
    va_end(args);
    return n;
}
int kora_string_vprintf(KoraString* s, const char* format, va_list args) { return format_at(s, 0, format, args); }
int kora_string_cat_printf(KoraString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = format_at(s, s->size, format, args);
    va_end(args);
    return n;
}
int kora_string_cat_vprintf(KoraString* s, const char* format, va_list args) {
    return format_at(s, s->size, format, args);
}

const char* kora_string_get_cstr(const KoraString* s) {
    kora_check(s != nullptr);
    return s->data;
}
size_t kora_string_size(const KoraString* s) { return s->size; }
bool kora_string_empty(const KoraString* s) { return s->size == 0; }
char kora_string_get_char(const KoraString* s, size_t index) {
    kora_check(index < s->size);
    return s->data[index];
}

int kora_string_cmp(const KoraString* a, const KoraString* b) { return strcmp(a->data, b->data); }
int kora_string_cmp_str(const KoraString* a, const char* b) { return strcmp(a->data, b); }
// Compares whole sizes and bytes, so it also sees differences after an embedded NUL, which
// kora_string_cmp does not.
bool kora_string_equal(const KoraString* a, const KoraString* b) {
    return a->size == b->size && memcmp(a->data, b->data, a->size) == 0;
}
bool kora_string_equal_str(const KoraString* a, const char* b) { return strcmp(a->data, b) == 0; }

size_t kora_string_search(const KoraString* s, const KoraString* needle, size_t start) {
    return kora_string_search_str(s, needle->data, start);
}
size_t kora_string_search_str(const KoraString* s, const char* needle, size_t start) {
    // A start equal to the size is allowed and searches the empty tail; beyond it the pointer
    // would leave the string.
    if (start > s->size) return KORA_STRING_FAILURE;
    const char* found = strstr(s->data + start, needle);
    return found == nullptr ? KORA_STRING_FAILURE : size_t(found - s->data);
}
size_t kora_string_search_char(const KoraString* s, char c, size_t start) {
    for (size_t i = start; i < s->size; ++i) {
        if (s->data[i] == c) return i;
    }
    return KORA_STRING_FAILURE;
}
// Gives the last match at or after the start, which is a lower bound: in "a/b/c", '/' from 0 gives
// 3, and from 4 gives none.
size_t kora_string_search_rchar(const KoraString* s, char c, size_t start) {
    for (size_t i = s->size; i > start; --i) {
        if (s->data[i - 1] == c) return i - 1;
    }
    return KORA_STRING_FAILURE;
}
bool kora_string_start_with_str(const KoraString* s, const char* prefix) {
    const size_t n = strlen(prefix);
    return n <= s->size && memcmp(s->data, prefix, n) == 0;
}
bool kora_string_end_with_str(const KoraString* s, const char* suffix) {
    const size_t n = strlen(suffix);
    // The length test must come first, or the subtraction would wrap for a suffix longer than the
    // string.
    return n <= s->size && memcmp(s->data + s->size - n, suffix, n) == 0;
}

// Only shortens: a count at or above the size changes nothing.
void kora_string_left(KoraString* s, size_t count) {
    if (count < s->size) {
        s->size = count;
        s->data[count] = '\0';
    }
}
// Drops everything before the index and keeps the rest; an index at or past the end empties the
// string.
void kora_string_right(KoraString* s, size_t index) {
    if (index >= s->size) {
        kora_string_reset(s);
    } else {
        assign(s, s->data + index, s->size - index);
    }
}
// Cutting the front first makes the count relative to the index: "abcdef" with 2 and 3 becomes
// "cdef", then "cde". A count past the end is clipped.
void kora_string_mid(KoraString* s, size_t index, size_t count) {
    kora_string_right(s, index);
    kora_string_left(s, count);
}
// Finds both ends before changing anything: trimming spaces from "  ab " gives begin 2 and end 4,
// so 2 bytes are kept. If all characters match, the ends meet and the string becomes empty.
void kora_string_trim(KoraString* s, const char* characters) {
    size_t begin = 0;
    size_t end = s->size;
    while (begin < end && strchr(characters, s->data[begin]) != nullptr) ++begin;
    while (end > begin && strchr(characters, s->data[end - 1]) != nullptr) --end;
    kora_string_mid(s, begin, end - begin);
}
// Builds the result apart, so needle and replacement may point into this string, and replaced text
// is not searched again. "aXbX" with X to YY gives "aYYbYY".
void kora_string_replace_all_str(KoraString* s, const char* needle, const char* replacement) {
    const size_t needle_size = strlen(needle);
    // An empty needle matches everywhere without moving the position on, so the loop would not
    // end.
    if (needle_size == 0) return;
    KoraString* result = kora_string_alloc();
    size_t at = 0;
    for (size_t found; (found = kora_string_search_str(s, needle, at)) != KORA_STRING_FAILURE; at = found + needle_size) {
        append(result, s->data + at, found - at);
        kora_string_cat_str(result, replacement);
    }
    append(result, s->data + at, s->size - at);
    kora_string_set(s, result);
    kora_string_free(result);
}

size_t kora_string_utf8_length(const KoraString* s) {
    size_t count = 0;
    for (size_t i = 0; i < s->size; ++i) {
        // Continuation bytes have the form 10xxxxxx; counting the others counts code points, so E2
        // 82 AC adds one. The bytes are not validated.
        if ((uint8_t(s->data[i]) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// Encodes one code point in the shortest form for its range, six bits per continuation byte: 0xE9
// becomes C3 A9, 0x20AC becomes E2 82 AC and 0x1F600 becomes F0 9F 98 80.
void kora_string_utf8_push(KoraString* s, uint32_t cp) {
    char bytes[4];
    size_t n;
    if (cp < 0x80) {
        bytes[0] = char(cp);
        n = 1;
    } else if (cp < 0x800) {
        bytes[0] = char(0xC0 | (cp >> 6));
        bytes[1] = char(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        bytes[0] = char(0xE0 | (cp >> 12));
        bytes[1] = char(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = char(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        // The largest code point of Unicode; a greater value crashes before the string is changed.
        kora_check(cp <= 0x10FFFF);
        bytes[0] = char(0xF0 | (cp >> 18));
        bytes[1] = char(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = char(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = char(0x80 | (cp & 0x3F));
        n = 4;
    }
    append(s, bytes, n);
}
