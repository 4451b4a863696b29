// KoraString: a heap-allocated, growable, NUL-terminated text. Searches return
// KORA_STRING_FAILURE (all ones) when nothing is found.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef struct KoraString KoraString;

#define KORA_STRING_FAILURE ((size_t)-1)

KoraString* kora_string_alloc(void);
KoraString* kora_string_alloc_set_str(const char* text);
KoraString* kora_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void kora_string_free(KoraString* string);

void kora_string_set(KoraString* string, const KoraString* source);
void kora_string_set_str(KoraString* string, const char* text);
void kora_string_set_strn(KoraString* string, const char* text, size_t length);
void kora_string_reset(KoraString* string);
void kora_string_cat(KoraString* string, const KoraString* tail);
void kora_string_cat_str(KoraString* string, const char* tail);
int kora_string_printf(KoraString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int kora_string_vprintf(KoraString* string, const char* format, va_list args);
int kora_string_cat_printf(KoraString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int kora_string_cat_vprintf(KoraString* string, const char* format, va_list args);
void kora_string_push_back(KoraString* string, char c);

const char* kora_string_get_cstr(const KoraString* string);
size_t kora_string_size(const KoraString* string);
bool kora_string_empty(const KoraString* string);
char kora_string_get_char(const KoraString* string, size_t index);

int kora_string_cmp(const KoraString* a, const KoraString* b);
int kora_string_cmp_str(const KoraString* a, const char* b);
bool kora_string_equal(const KoraString* a, const KoraString* b);
bool kora_string_equal_str(const KoraString* a, const char* b);

size_t kora_string_search(const KoraString* string, const KoraString* needle, size_t start);
size_t kora_string_search_str(const KoraString* string, const char* needle, size_t start);
size_t kora_string_search_char(const KoraString* string, char c, size_t start);
// Last occurrence at or after `start`.
size_t kora_string_search_rchar(const KoraString* string, char c, size_t start);
bool kora_string_start_with_str(const KoraString* string, const char* prefix);
bool kora_string_end_with_str(const KoraString* string, const char* suffix);

// Keeps the first `count` characters.
void kora_string_left(KoraString* string, size_t count);
// Drops the first `index` characters.
void kora_string_right(KoraString* string, size_t index);
// Keeps `count` characters from `index`.
void kora_string_mid(KoraString* string, size_t index, size_t count);
// Removes the given characters from both ends.
void kora_string_trim(KoraString* string, const char* characters = " \n\r\t");
void kora_string_replace_all_str(KoraString* string, const char* needle, const char* replacement);

// UTF-8: code points in the text (invalid bytes count one each), and appending a code point.
size_t kora_string_utf8_length(const KoraString* string);
void kora_string_utf8_push(KoraString* string, uint32_t code_point);
