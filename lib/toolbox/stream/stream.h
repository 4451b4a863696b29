// Byte streams: one interface (an operations table first in every stream) over storage files,
// with and without a read/write cache, and the operations written against the interface alone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kora/core/string.h"

typedef enum : uint8_t {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

typedef enum : uint8_t {
    StreamDirectionForward = 0,
    StreamDirectionBackward = 1,
} StreamDirection;

typedef struct Stream Stream;
// Writes what an edit inserts into `stream` at its current position; false aborts the edit.
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

typedef struct {
    void (*free)(Stream* stream);
    bool (*eof)(Stream* stream);
    void (*clean)(Stream* stream);
    bool (*seek)(Stream* stream, int32_t offset, StreamOffset offset_type);
    size_t (*tell)(Stream* stream);
    size_t (*size)(Stream* stream);
    size_t (*write)(Stream* stream, const uint8_t* data, size_t size);
    size_t (*read)(Stream* stream, uint8_t* data, size_t size);
    bool (*delete_and_insert)(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx);
} StreamVTable;

// The head of every stream; a concrete stream places it first.
struct Stream {
    const StreamVTable* vtable;
};

void stream_free(Stream* stream);
bool stream_eof(Stream* stream);
// Empties the stream's file.
void stream_clean(Stream* stream);
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
// Replaces `delete_size` bytes at the position with what `write_callback` writes; the stream then
// stands after the inserted bytes.
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx);

bool stream_rewind(Stream* stream);
// Moves onto the next (or previous) `c`, the character under the position not examined; false
// leaves the position where it was.
bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction);
// The next line with its line feed (without carriage returns); false with an empty result at the
// end of the stream.
bool stream_read_line(Stream* stream, KoraString* str_result);
// Copies up to `size` bytes in 512-byte chunks; the bytes copied in complete chunks.
size_t stream_copy(Stream* stream_from, Stream* stream_to, size_t size);
