// The buffered file stream: a file stream behind a 1024-byte cache, so small reads (line
// scanning) and writes do not each become a storage request.
#pragma once

#include "services/storage/storage.h"
#include "toolbox/stream/stream.h"

Stream* buffered_file_stream_alloc(Storage* storage);
// The stream must be a buffered file stream (fatal check otherwise).
bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
// Writes pending bytes (or gives back unread read-ahead) and closes; on failure the file stays
// open.
bool buffered_file_stream_close(Stream* stream);
// Writes the cached bytes not yet in the file (true if there were none).
bool buffered_file_stream_sync(Stream* stream);
