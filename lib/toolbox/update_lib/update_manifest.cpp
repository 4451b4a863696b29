#include "toolbox/update_lib/update_manifest.h"

#include <stdlib.h>

#include <initializer_list>

#include "cJSON.h"
#include "kora/core/check.h"
#include "toolbox/json_alloc.h"
#include "toolbox/path.h"

namespace {

KoraString* path_field(UpdateManifest* m, UpdateManifestPath path) {
    switch (path) {
        case UpdateManifestPathStage: return m->updater_stage;
        case UpdateManifestPathResources: return m->updater_resources;
        case UpdateManifestPath917: return m->updater_sil_fw;
        case UpdateManifestPath917Radio: return m->updater_sil_radio_fw;
        case UpdateManifestPathDfu: return m->updater_dfu;
    }
    return nullptr;
}

// The value of a JSON number that is an integer from 0 to `max`: nothing else is taken for one
// (not 1.9 for 1, not 257 for its low 8 bits), so a number that says something else matches
// nothing. False leaves `*value` 0.
bool exact_integer(const cJSON* root, const char* key, uint32_t max, uint32_t* value) {
    *value = 0;
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    if (!cJSON_IsNumber(item)) return false;
    const double number = item->valuedouble;
    if (!(number >= 0.0) || number > double(max) || double(uint32_t(number)) != number) return false;
    *value = uint32_t(number);
    return true;
}

constexpr const char* kPathKeys[] = {"updater_stage", "updater_resources", "updater_sil_fw", "updater_sil_radio_fw",
                                     "updater_dfu"};

void text_field(const cJSON* root, const char* key, KoraString* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    kora_string_set_str(out, cJSON_IsString(item) ? item->valuestring : "");
}

// A path key names a file, or with an empty text or null no part at all; a number, a list or an
// object there is a broken manifest, not a package without that part.
bool path_keys_usable(const cJSON* root) {
    for (const char* key : kPathKeys) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
        if (item != nullptr && !cJSON_IsString(item) && !cJSON_IsNull(item)) return false;
    }
    return true;
}

// The deepest nesting of arrays and objects in a JSON text, counted without recursion (strings
// and their escapes skipped); stops counting once past `limit`.
unsigned nesting_depth(const char* text, size_t length, unsigned limit) {
    unsigned depth = 0;
    unsigned deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < length && deepest <= limit; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > deepest) deepest = depth;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

UpdateManifest* updater_manifest_alloc(void) {
    auto* m = static_cast<UpdateManifest*>(malloc(sizeof(UpdateManifest)));
    m->updater_stage = kora_string_alloc();
    m->updater_resources = kora_string_alloc();
    m->updater_sil_fw = kora_string_alloc();
    m->updater_sil_radio_fw = kora_string_alloc();
    m->updater_dfu = kora_string_alloc();
    m->update_name = kora_string_alloc();
    return m;
}

void updater_manifest_free(UpdateManifest* m) {
    if (m == nullptr) return;
    for (KoraString* s : {m->updater_stage, m->updater_resources, m->updater_sil_fw, m->updater_sil_radio_fw,
                          m->updater_dfu, m->update_name}) {
        kora_string_free(s);
    }
    free(m);
}

bool updater_manifest_init_from_file(UpdateManifest* m, File* file) {
    kora_check(m != nullptr && file != nullptr);
    const uint64_t file_size = storage_file_size(file);
    if (file_size == 0 || file_size > kUpdateManifestMaxSize) return false;
    const uint32_t size = uint32_t(file_size);
    auto* text = static_cast<char*>(malloc(size_t(size) + 1));
    bool result = false;
    if (storage_file_read(file, text, size) == size) {
        text[size] = '\0';
        result = updater_manifest_init_from_memory(m, text, size);
    }
    free(text);
    return result;
}

bool updater_manifest_init_from_memory(UpdateManifest* m, const char* text, size_t length) {
    kora_check(m != nullptr && text != nullptr && length != 0);
    if (length > kUpdateManifestMaxSize || nesting_depth(text, length, kUpdateManifestMaxDepth) > kUpdateManifestMaxDepth) {
        return false;
    }
    json_use_system_heap();
    cJSON* root = cJSON_ParseWithLength(text, length);
    if (root == nullptr) return false;
    if (!path_keys_usable(root)) {
        cJSON_Delete(root);
        return false;
    }
    uint32_t target = 0;
    m->exact_numbers = 0;
    if (exact_integer(root, "version", UINT32_MAX, &m->version)) m->exact_numbers |= UpdateManifestNumberVersion;
    if (exact_integer(root, "target", UINT8_MAX, &target)) m->exact_numbers |= UpdateManifestNumberTarget;
    if (exact_integer(root, "updater_stage_crc32", UINT32_MAX, &m->updater_stage_crc32)) {
        m->exact_numbers |= UpdateManifestNumberStageCrc32;
    }
    m->target = uint8_t(target);
    text_field(root, "updater_stage", m->updater_stage);
    text_field(root, "updater_resources", m->updater_resources);
    text_field(root, "updater_sil_fw", m->updater_sil_fw);
    text_field(root, "updater_sil_radio_fw", m->updater_sil_radio_fw);
    text_field(root, "updater_dfu", m->updater_dfu);
    text_field(root, "update_name", m->update_name);
    cJSON_Delete(root);
    return true;
}

void updater_manifest_prefix_paths(UpdateManifest* m, const char* directory) {
    kora_check(m != nullptr && directory != nullptr);
    for (uint8_t p = UpdateManifestPathStage; p <= UpdateManifestPathDfu; ++p) {
        KoraString* field = path_field(m, UpdateManifestPath(p));
        if (kora_string_empty(field)) continue;
        KoraString* joined = kora_string_alloc_set_str(directory);
        path_append(joined, kora_string_get_cstr(field));
        kora_string_set(field, joined);
        kora_string_free(joined);
    }
}

const char* updater_manifest_get_path(const UpdateManifest* m, UpdateManifestPath path) {
    kora_check(m != nullptr);
    const KoraString* field = path_field(const_cast<UpdateManifest*>(m), path);
    return field != nullptr ? kora_string_get_cstr(field) : nullptr;
}

uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* m) {
    kora_check(m != nullptr);
    return m->updater_stage_crc32;
}

uint8_t updater_manifest_get_target(const UpdateManifest* m) {
    kora_check(m != nullptr);
    return m->target;
}

uint32_t updater_manifest_get_version(const UpdateManifest* m) {
    kora_check(m != nullptr);
    return m->version;
}

bool updater_manifest_has_exact_number(const UpdateManifest* m, UpdateManifestNumber number) {
    kora_check(m != nullptr);
    return (m->exact_numbers & number) != 0;
}
