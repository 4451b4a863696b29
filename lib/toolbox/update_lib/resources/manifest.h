// The resource manifest of the installed resources ("/ext/Manifest"): one entry per line — "V:"
// version, "T:" timestamp, "D:" a folder, "F:<32 hex digits of a hash>:<size>:<path>" a file,
// paths relative to /ext — read forwards and, to step back, backwards.
#pragma once

#include <stdint.h>

#include "kora/core/string.h"
#include "services/storage/storage.h"
#include "toolbox/stream/stream.h"

typedef enum : uint8_t {
    ResourceManifestEntryTypeUnknown = 0,
    ResourceManifestEntryTypeVersion = 1,
    ResourceManifestEntryTypeTimestamp = 2,
    ResourceManifestEntryTypeDirectory = 3,
    ResourceManifestEntryTypeFile = 4,
} ResourceManifestEntryType;

typedef struct {
    ResourceManifestEntryType type;
    KoraString* name;
    uint32_t size;     // files only
    uint8_t hash[16];  // files only
} ResourceManifestEntry;

typedef struct {
    Storage* storage;
    Stream* stream;  // buffered file stream
    KoraString* linebuf;
    ResourceManifestEntry entry;  // overwritten by every read
    bool failed;                  // a read or seek of the file failed: the walk ended there
} ResourceManifestReader;

ResourceManifestReader* resource_manifest_reader_alloc(Storage* storage);
void resource_manifest_reader_free(ResourceManifestReader* reader);
bool resource_manifest_reader_open(ResourceManifestReader* reader, const char* path);
// The next usable entry, or null at the end (or at a file size that does not parse).
ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* reader);
// The entry before the one read last, or null when there is none; after a forward pass to the
// end, repeated calls give the entries from the last to the first.
ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* reader);
bool resource_manifest_rewind(ResourceManifestReader* reader);
// Whether a walk ended because the file could not be read (the card failed), not at its end.
bool resource_manifest_reader_failed(const ResourceManifestReader* reader);
