#include "toolbox/path.h"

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

void path_append(KoraString* path, const char* suffix) {
    kora_check(path != nullptr && suffix != nullptr);
    path_cleanup(path);
    KoraString* tail = kora_string_alloc_set_str(suffix);
    kora_string_trim(tail, kBlanks);
    kora_string_trim(tail, "/");
    kora_string_cat_printf(path, "/%s", kora_string_get_cstr(tail));
    kora_string_free(tail);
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
