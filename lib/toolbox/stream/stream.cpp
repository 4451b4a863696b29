#include "toolbox/stream/stream.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/check.h"

namespace {

constexpr size_t kChunk = 32;
constexpr size_t kCopyChunk = 512;

const StreamVTable* table(Stream* stream) {
    kora_check(stream != nullptr, "null stream");
    return stream->vtable;
}

bool seek_forward_to(Stream* stream, char c) {
    if (!stream_seek(stream, 1, StreamOffsetFromCurrent)) return false;
    uint8_t buffer[kChunk];
    for (;;) {
        memset(buffer, 0, sizeof buffer);
        const size_t n = stream_read(stream, buffer, kChunk);
        for (size_t i = 0; i < n; ++i) {
            if (buffer[i] == uint8_t(c)) {
                (void)stream_seek(stream, int32_t(i) - int32_t(n), StreamOffsetFromCurrent);
                return true;
            }
        }
        if (n < kChunk) return false;
    }
}

bool seek_backward_to(Stream* stream, char c) {
    size_t anchor = stream_tell(stream);
    if (anchor == 0) return false;
    uint8_t buffer[kChunk];
    for (;;) {
        memset(buffer, 0, sizeof buffer);
        const size_t len = anchor < kChunk ? anchor : kChunk;
        anchor -= len;
        // A seek that fails here is the card failing under the stream, not a caller's mistake:
        // the search fails and the caller finds out on its next read.
        if (!stream_seek(stream, int32_t(anchor), StreamOffsetFromStart)) return false;
        const size_t n = stream_read(stream, buffer, len);
        for (size_t i = n; i-- > 0;) {
            if (buffer[i] == uint8_t(c)) return stream_seek(stream, int32_t(anchor + i), StreamOffsetFromStart);
        }
        if (n < kChunk) return false;
    }
}

}  // namespace

void stream_free(Stream* stream) { table(stream)->free(stream); }
bool stream_eof(Stream* stream) { return table(stream)->eof(stream); }
void stream_clean(Stream* stream) { table(stream)->clean(stream); }
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    return table(stream)->seek(stream, offset, offset_type);
}
size_t stream_tell(Stream* stream) { return table(stream)->tell(stream); }
size_t stream_size(Stream* stream) { return table(stream)->size(stream); }
size_t stream_write(Stream* stream, const uint8_t* data, size_t size) { return table(stream)->write(stream, data, size); }
size_t stream_read(Stream* stream, uint8_t* data, size_t size) { return table(stream)->read(stream, data, size); }
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx) {
    return table(stream)->delete_and_insert(stream, delete_size, write_callback, ctx);
}

bool stream_rewind(Stream* stream) { return stream_seek(stream, 0, StreamOffsetFromStart); }

bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction) {
    const size_t start = stream_tell(stream);
    bool found = false;
    if (direction == StreamDirectionForward) {
        found = seek_forward_to(stream, c);
    } else if (direction == StreamDirectionBackward) {
        found = seek_backward_to(stream, c);
    }
    if (!found) (void)stream_seek(stream, int32_t(start), StreamOffsetFromStart);
    return found;
}

bool stream_read_line(Stream* stream, KoraString* str_result) {
    kora_check(str_result != nullptr, "null result string");
    kora_string_reset(str_result);
    uint8_t buffer[kChunk];
    for (;;) {
        const size_t n = stream_read(stream, buffer, kChunk);
        if (n == 0) break;
        bool line_end = false;
        for (size_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                if (stream_seek(stream, int32_t(i) - int32_t(n) + 1, StreamOffsetFromCurrent)) {
                    kora_string_push_back(str_result, '\n');
                }
                line_end = true;
                break;
            }
            if (buffer[i] != '\r') kora_string_push_back(str_result, char(buffer[i]));
        }
        if (line_end) break;
    }
    return !kora_string_empty(str_result);
}

size_t stream_copy(Stream* stream_from, Stream* stream_to, size_t size) {
    kora_check(stream_from != nullptr && stream_to != nullptr, "null stream");
    auto* buffer = static_cast<uint8_t*>(malloc(kCopyChunk));
    size_t copied = 0;
    while (copied < size) {
        const size_t want = size - copied < kCopyChunk ? size - copied : kCopyChunk;
        const size_t got = stream_read(stream_from, buffer, want);
        if (got != want) break;
        if (stream_write(stream_to, buffer, got) != got) break;
        copied += got;
    }
    free(buffer);
    return copied;
}
