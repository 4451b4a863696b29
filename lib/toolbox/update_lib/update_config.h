// The update pointer ("/ext/.sys_update.txt", holding the manifest's path) and the loading and
// checking of the package manifest.
#pragma once

#include <stdint.h>

#include "kora/core/string.h"
#include "services/storage/storage.h"
#include "toolbox/update_lib/update_manifest.h"

#define UPDATE_POINTER_PATH "/ext/.sys_update.txt"

typedef enum : uint8_t {
    UpdateConfigValidationOK = 0,
    UpdateConfigValidationManifestPathInvalid = 1,
    UpdateConfigValidationManifestFolderNotFound = 2,
    UpdateConfigValidationManifestInvalid = 3,
    UpdateConfigValidationStageMissing = 4,
    UpdateConfigValidationStageIntegrityError = 5,
    UpdateConfigValidationManifestPointerCreateError = 6,
    UpdateConfigValidationManifestPointerCheckError = 7,
    UpdateConfigValidationTargetMismatch = 8,
    UpdateConfigValidationOutdatedManifestVersion = 9,
    UpdateConfigValidationUnspecifiedError = 10,
} UpdateConfigValidation;

typedef struct {
    Storage* storage;
    File* file;
    UpdateManifest* config;
} UpdateConfig;

UpdateConfig* update_config_alloc(void);
void update_config_free(UpdateConfig* config);
// The pointer's content (at most 255 bytes, not trimmed) into `manifest_path`.
bool update_config_read_pointer_file(Storage* storage, KoraString* manifest_path);
// Loads the manifest and checks it, in order: version, target, stage file, stage CRC-32.
UpdateConfigValidation update_config_load(UpdateConfig* config, const char* manifest_path);
UpdateManifest* update_config_get_manifest(UpdateConfig* config);
