// The update package's manifest: format version, hardware target, the updater stage file and
// its CRC-32, and the paths of the package's parts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kora/core/string.h"
#include "services/storage/storage.h"

// The manifest's numbers, as bits of `UpdateManifest.exact_numbers`.
typedef enum : uint8_t {
    UpdateManifestNumberVersion = 1 << 0,
    UpdateManifestNumberTarget = 1 << 1,
    UpdateManifestNumberStageCrc32 = 1 << 2,
} UpdateManifestNumber;

typedef struct {
    uint32_t version;
    uint32_t updater_stage_crc32;
    KoraString* updater_stage;
    KoraString* updater_resources;
    KoraString* updater_sil_fw;
    KoraString* updater_sil_radio_fw;
    KoraString* updater_dfu;
    KoraString* update_name;
    uint8_t target;
    // The numbers given as JSON numbers whose value is an integer in the field's range; the others
    // read as 0 and match nothing.
    uint8_t exact_numbers;
} UpdateManifest;

typedef enum : uint8_t {
    UpdateManifestPathStage = 0,
    UpdateManifestPathResources = 1,
    UpdateManifestPath917 = 2,
    UpdateManifestPath917Radio = 3,
    UpdateManifestPathDfu = 4,
} UpdateManifestPath;

UpdateManifest* updater_manifest_alloc(void);
void updater_manifest_free(UpdateManifest* manifest);
// The largest manifest read, and the deepest nesting parsed. A manifest is one flat object of a
// few hundred bytes; the parser recurses once per level on the worker's 5 KiB stack, and the
// whole text is held in the heap, so anything far beyond that is refused before parsing.
inline constexpr size_t kUpdateManifestMaxSize = 64 * 1024;
inline constexpr unsigned kUpdateManifestMaxDepth = 16;

// Reads the whole open file (one read) and parses it.
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file);
// Absent keys, null and empty texts give 0 or the empty text (a path that is empty or null names
// no part); a number that is not an integer in its field's range gives 0 and is not exact. False
// (the manifest keeps its previous content) when the text is not JSON, is larger or nested deeper
// than the limits above, or has a path key that is neither text nor null.
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* text, size_t length);
// Every non-empty path becomes `directory` + "/" + the path.
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* directory);
// Null for a selector above 4.
const char* updater_manifest_get_path(const UpdateManifest* manifest, UpdateManifestPath path);
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest);
uint8_t updater_manifest_get_target(const UpdateManifest* manifest);
uint32_t updater_manifest_get_version(const UpdateManifest* manifest);
// The number was given as an integer in its field's range (and is the field's value).
bool updater_manifest_has_exact_number(const UpdateManifest* manifest, UpdateManifestNumber number);
