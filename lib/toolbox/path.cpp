#include "toolbox/path.h"

#include <string.h>

#include <initializer_list>

#include "kora/core/check.h"

namespace {
constexpr const char* kBlanks = " \n\r\t";
}

void path_cleanup(KoraString* path) {
    kora_string_trim(path, kBlanks);
    while (kora_string_end_with_str(path, "/")) kora_string_left(path, kora_string_size(path) - 1);
}

void path_extract_dirname(const char* path, KoraString* dirname) {
    kora_check(path != nullptr && dirname != nullptr);
    kora_string_set_str(dirname, path);
    path_cleanup(dirname);
    const size_t slash = kora_string_search_rchar(dirname, '/', 0);
    if (slash != KORA_STRING_FAILURE) kora_string_left(dirname, slash);
}

const char* path_suffix_span(const char* suffix, size_t* length) {
    kora_check(suffix != nullptr && length != nullptr);
    const char* begin = suffix;
    const char* end = suffix + strlen(suffix);
    for (const char* set : {kBlanks, "/"}) {
        while (begin < end && strchr(set, *begin) != nullptr) ++begin;
        while (end > begin && strchr(set, end[-1]) != nullptr) --end;
    }
    *length = size_t(end - begin);
    return begin;
}

void path_append(KoraString* path, const char* suffix) {
    kora_check(path != nullptr && suffix != nullptr);
    path_cleanup(path);
    size_t length = 0;
    const char* tail = path_suffix_span(suffix, &length);
    KoraString* trimmed = kora_string_alloc();
    kora_string_set_strn(trimmed, tail, length);
    kora_string_push_back(path, '/');
    kora_string_cat(path, trimmed);
    kora_string_free(trimmed);
}

void path_concat(const char* path, const char* suffix, KoraString* out_path) {
    kora_check(path != nullptr && suffix != nullptr && out_path != nullptr);
    kora_string_set_str(out_path, path);
    path_append(out_path, suffix);
}

bool path_stays_inside(const char* name) {
    kora_check(name != nullptr);
    if (name[0] == '/' || name[0] == '\\') return false;
    const char* component = name;
    for (const char* c = name;; ++c) {
        if (*c == '/' || *c == '\\' || *c == '\0') {
            if (c - component == 2 && component[0] == '.' && component[1] == '.') return false;
            if (*c == '\0') return true;
            component = c + 1;
        }
    }
}
