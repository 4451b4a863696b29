#include "toolbox/json_helper.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "cJSON.h"
#include "kora/core/check.h"
#include "kora/core/record.h"
#include "services/storage/storage.h"
#include "toolbox/json_alloc.h"

struct JsonConfig {
    char* file_path;
    cJSON* root;
    bool write_pending;
};

namespace {

// Reads the whole open file; null when the read came short.
char* read_all(File* file, uint64_t size) {
    auto* text = static_cast<char*>(malloc(size_t(size) + 1));
    if (storage_file_read(file, text, size_t(size)) != size) {
        free(text);
        return nullptr;
    }
    return text;
}

void fresh_tree(JsonConfig* inst) {
    inst->root = cJSON_CreateObject();
    inst->write_pending = true;
}

// Leaves one item per key, the last one (what a reader of the text would take); true when
// anything was removed, so the file is rewritten clean.
bool drop_duplicate_keys(cJSON* root) {
    bool dropped = false;
    for (cJSON* item = root->child; item != nullptr;) {
        cJSON* next = item->next;
        for (cJSON* later = next; later != nullptr; later = later->next) {
            if (item->string != nullptr && later->string != nullptr && strcmp(item->string, later->string) == 0) {
                cJSON_Delete(cJSON_DetachItemViaPointer(root, item));
                dropped = true;
                break;
            }
        }
        item = next;
    }
    return dropped;
}

}  // namespace

JsonConfig* json_config_alloc(void) { return static_cast<JsonConfig*>(malloc(sizeof(JsonConfig))); }

JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path) {
    kora_check(inst != nullptr && file_path != nullptr);
    kora_check(inst->file_path == nullptr);
    json_use_system_heap();
    inst->file_path = strdup(file_path);
    auto* storage = static_cast<Storage*>(kora_record_open("storage"));
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = JsonConfigStatusOk;
    if (!storage_file_open(file, file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) {
        status = JsonConfigStatusError;
    } else if (const uint64_t size = storage_file_size(file); size == 0) {
        fresh_tree(inst);
        status = JsonConfigStatusMissing;
    } else if (char* text = read_all(file, size)) {
        inst->root = cJSON_Parse(text);
        // Settings live in an object; any other root is a damaged file, started afresh.
        if (inst->root != nullptr && !cJSON_IsObject(inst->root)) {
            cJSON_Delete(inst->root);
            inst->root = nullptr;
        }
        if (inst->root == nullptr) {
            fresh_tree(inst);
            status = JsonConfigStatusMissing;
        } else if (drop_duplicate_keys(inst->root)) {
            inst->write_pending = true;
        }
        free(text);
    } else {
        status = JsonConfigStatusError;
    }
    storage_file_free(file);
    kora_record_close("storage");
    return status;
}

JsonConfigStatus json_config_read_int(JsonConfig* inst, const char* key, int* val, int* val_default) {
    return json_config_read_int_in_range(inst, key, val, val_default, INT_MIN, INT_MAX);
}

JsonConfigStatus json_config_read_int_in_range(JsonConfig* inst, const char* key, int* val, int* val_default,
                                               int minimum, int maximum) {
    kora_check(inst != nullptr && inst->root != nullptr && key != nullptr && val != nullptr);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(inst->root, key);
    if (cJSON_IsNumber(item) && item->valueint >= minimum && item->valueint <= maximum) {
        *val = item->valueint;
        return JsonConfigStatusOk;
    }
    if (val_default != nullptr) {
        json_config_write_int(inst, key, *val_default);
        *val = *val_default;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_write_int(JsonConfig* inst, const char* key, int val) {
    kora_check(inst != nullptr && inst->root != nullptr && key != nullptr);
    json_use_system_heap();
    cJSON_DeleteItemFromObjectCaseSensitive(inst->root, key);
    cJSON_AddNumberToObject(inst->root, key, val);
    inst->write_pending = true;
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_free(JsonConfig* inst) {
    kora_check(inst != nullptr);
    json_use_system_heap();
    JsonConfigStatus status = JsonConfigStatusOk;
    if (inst->write_pending) {
        auto* storage = static_cast<Storage*>(kora_record_open("storage"));
        File* file = storage_file_alloc(storage);
        if (!storage_file_open(file, inst->file_path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            status = JsonConfigStatusError;
        } else if (char* text = cJSON_Print(inst->root)) {
            const size_t size = strlen(text);
            if (storage_file_write(file, text, size) != size) status = JsonConfigStatusError;
            free(text);
        }
        storage_file_free(file);
        kora_record_close("storage");
    }
    free(inst->file_path);
    cJSON_Delete(inst->root);
    free(inst);
    return status;
}

JsonConfigStatus json_config_read_single_int(char* file_path, char* key, int* val, int* val_default) {
    return json_config_read_single_int_in_range(file_path, key, val, val_default, INT_MIN, INT_MAX);
}

JsonConfigStatus json_config_read_single_int_in_range(char* file_path, char* key, int* val, int* val_default,
                                                      int minimum, int maximum) {
    JsonConfig* inst = json_config_alloc();
    JsonConfigStatus status = json_config_open(inst, file_path);
    if (status != JsonConfigStatusError) {
        status = json_config_read_int_in_range(inst, key, val, val_default, minimum, maximum);
    } else if (val_default != nullptr) {
        *val = *val_default;
    }
    (void)json_config_free(inst);
    return status;
}

JsonConfigStatus json_config_write_single_int(char* file_path, char* key, int val) {
    JsonConfig* inst = json_config_alloc();
    const JsonConfigStatus status = json_config_open(inst, file_path);
    if (status == JsonConfigStatusError) {
        (void)json_config_free(inst);
        return status;
    }
    json_config_write_int(inst, key, val);
    return json_config_free(inst);
}
