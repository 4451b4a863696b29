// The file stream: every operation goes straight to a storage file.
#pragma once

#include "services/storage/storage.h"
#include "toolbox/stream/stream.h"

// `storage` must not be null; the stream owns a storage file handle.
Stream* file_stream_alloc(Storage* storage);
// The stream must be a file stream (fatal check otherwise).
bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool file_stream_close(Stream* stream);
