#include "toolbox/update_lib/update_config.h"

#include <stdlib.h>

#include "kora/core/check.h"
#include "kora/core/log.h"
#include "kora/core/record.h"
#include "kora_hal/kora_hal_version.h"
#include "toolbox/crc32_calc.h"
#include "toolbox/path.h"

namespace {
constexpr const char* kTag = "Updater";
constexpr size_t kPointerMax = 255;
}  // namespace

UpdateConfig* update_config_alloc(void) {
    auto* config = static_cast<UpdateConfig*>(malloc(sizeof(UpdateConfig)));
    config->storage = static_cast<Storage*>(kora_record_open("storage"));
    config->file = storage_file_alloc(config->storage);
    config->config = updater_manifest_alloc();
    return config;
}

void update_config_free(UpdateConfig* config) {
    kora_check(config != nullptr);
    updater_manifest_free(config->config);
    storage_file_free(config->file);
    kora_record_close("storage");
    free(config);
}

bool update_config_read_pointer_file(Storage* storage, KoraString* manifest_path) {
    kora_check(storage != nullptr && manifest_path != nullptr);
    File* file = storage_file_alloc(storage);
    kora_string_reset(manifest_path);
    KORA_LOG_D(kTag, "Reading ptr: %s", UPDATE_POINTER_PATH);
    bool result = false;
    if (!storage_file_open(file, UPDATE_POINTER_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        KORA_LOG_E(kTag, "Ptr open failed: %s, Err: %s", UPDATE_POINTER_PATH,
                   storage_error_get_desc(storage_file_get_error(file)));
    } else {
        char buffer[kPointerMax + 1] = {};
        const size_t n = storage_file_read(file, buffer, kPointerMax);
        if (storage_file_get_error(file) != FSE_OK || n == 0) {
            KORA_LOG_E(kTag, "Ptr read failed: %s, Bytes: %d", storage_error_get_desc(storage_file_get_error(file)),
                       int(n));
        } else {
            buffer[n] = '\0';
            kora_string_set_str(manifest_path, buffer);
            KORA_LOG_D(kTag, "Update path read: '%s'", buffer);
            result = true;
        }
    }
    storage_file_free(file);
    return result;
}

UpdateConfigValidation update_config_load(UpdateConfig* config, const char* manifest_path) {
    kora_check(config != nullptr && manifest_path != nullptr);
    UpdateManifest* manifest = config->config;
    File* file = config->file;
    UpdateConfigValidation result = UpdateConfigValidationOK;
    if (!storage_file_open(file, manifest_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        KORA_LOG_E(kTag, "Failed to open manifest '%s'", manifest_path);
        result = UpdateConfigValidationManifestPathInvalid;
    } else if (!updater_manifest_init_from_file(manifest, file)) {
        KORA_LOG_E(kTag, "Failed to read manifest '%s'", manifest_path);
        result = UpdateConfigValidationManifestInvalid;
    }
    if (storage_file_is_open(file)) storage_file_close(file);
    if (result != UpdateConfigValidationOK) return result;
    KoraString* directory = kora_string_alloc();
    path_extract_dirname(manifest_path, directory);
    updater_manifest_prefix_paths(manifest, kora_string_get_cstr(directory));
    kora_string_free(directory);
    const char* stage = updater_manifest_get_path(manifest, UpdateManifestPathStage);
    KORA_LOG_I(kTag, "Updater stage from manifest: %s", stage);
    const uint8_t device_target = kora_hal_version_get_hw_target();
    if (!updater_manifest_has_exact_number(manifest, UpdateManifestNumberVersion) || manifest->version != 1) {
        KORA_LOG_E(kTag, "Manifest version mismatch: expected %d, got %lu", 1, static_cast<unsigned long>(manifest->version));
        return UpdateConfigValidationOutdatedManifestVersion;
    }
    if (!updater_manifest_has_exact_number(manifest, UpdateManifestNumberTarget) || manifest->target != device_target) {
        KORA_LOG_E(kTag, "Target mismatch: manifest for '%u', device is '%u'", unsigned(manifest->target),
                   unsigned(device_target));
        return UpdateConfigValidationTargetMismatch;
    }
    if (stage[0] == '\0') {
        KORA_LOG_E(kTag, "Stage path is empty in manifest");
        return UpdateConfigValidationStageMissing;
    }
    if (!storage_file_open(file, stage, FSAM_READ, FSOM_OPEN_EXISTING)) {
        KORA_LOG_E(kTag, "Failed to open stage file %s", stage);
        storage_file_close(file);
        return UpdateConfigValidationStageMissing;
    }
    uint32_t crc = 0;
    const bool read = crc32_calc_file(file, nullptr, nullptr, &crc);
    storage_file_close(file);
    if (!read) {
        KORA_LOG_E(kTag, "Stage file %s could not be read", stage);
        return UpdateConfigValidationStageIntegrityError;
    }
    if (!updater_manifest_has_exact_number(manifest, UpdateManifestNumberStageCrc32) || crc != manifest->updater_stage_crc32) {
        KORA_LOG_E(kTag, "Stage %s CRC mismatch: expected %08lX, got %08lX", stage,
                   static_cast<unsigned long>(manifest->updater_stage_crc32), static_cast<unsigned long>(crc));
        return UpdateConfigValidationStageIntegrityError;
    }
    return UpdateConfigValidationOK;
}

UpdateManifest* update_config_get_manifest(UpdateConfig* config) {
    kora_check(config != nullptr);
    return config->config;
}
