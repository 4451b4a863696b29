// Tar archives on the card: opened plainly or through the compressed container, unpacked member
// by member into a directory, with a per-member filter, a name converter and read progress.
#pragma once

#include <stdint.h>

#include "kora/core/string.h"
#include "services/storage/storage.h"
#include "toolbox/tar/tar_walk.h"

typedef enum : uint8_t {
    TarOpenModeRead = 'r',
    TarOpenModeWrite = 'w',
    TarOpenModeReadHeatshrink = 'h',
} TarOpenMode;

typedef struct TarArchive TarArchive;

// Called for each member before it is handled; false skips it.
typedef bool (*tar_unpack_file_cb)(const char* name, bool is_directory, void* context);
// May rewrite a regular file's member name before the destination path is formed.
typedef void (*TarArchiveNameConverter)(KoraString* name);

// The container of a compressed archive: "HSDS", a version byte, the window and lookahead sizes
// (powers of two), then the compressed tar to the end of the file.
inline constexpr uint8_t kTarHeatshrinkMagic[4] = {'H', 'S', 'D', 'S'};
inline constexpr uint32_t kTarHeatshrinkHeaderSize = 7;
inline constexpr uint16_t kTarHeatshrinkInputBufferSize = 16384;

TarArchive* tar_archive_alloc(Storage* storage);
// False (nothing left open) for an unopenable file, a mode other than 'r', 'w', 'h', or a
// container whose header is short, has no magic or names parameters the decoder refuses.
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);
void tar_archive_free(TarArchive* archive);
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);
// The archive file's position and size (compressed ones for a container); false when opened for
// writing.
bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total);
// Walks every header of an archive open for reading without writing anything (tar_walk): Ok when
// every member can be unpacked as the archive means it. Refusals are logged with their text.
TarWalkReport tar_archive_check(TarArchive* archive);
// Unpacks every member under `destination` by the same walk; true when the whole archive was
// walked without error. Members whose names would leave the destination are skipped, like
// symbolic links and devices; folders a file needs that the archive does not list are made.
bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter);
