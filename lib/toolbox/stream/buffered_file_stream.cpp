#include "toolbox/stream/buffered_file_stream.h"

#include <stdlib.h>

#include "kora/core/check.h"
#include "toolbox/stream/file_stream.h"
#include "toolbox/stream/stream_cache.h"

namespace {

struct BufferedFileStream {
    Stream stream_base;
    Stream* file_stream;
    StreamCache* cache;
    bool sync_pending;  // the cache holds written bytes not yet in the file
    bool readable;      // opened for reading: a seek may read ahead of the caller
    // Where the file stands, when known: in read mode the cache then holds the bytes just before
    // it, so tells and seeks inside the cache need no round trip to the storage service.
    bool file_pos_known;
    size_t file_pos;
};

// How much of a window read for a seek backwards lies before the target: a file walked from its
// end (lines read backwards) costs one card read per window instead of a seek and a read per step.
constexpr size_t kReadBehind = kStreamCacheSize * 3 / 4;

BufferedFileStream* as_buffered(Stream* stream);

// Write mode: the cached bytes go to the file, which then stands at the logical position.
bool flush(BufferedFileStream* s) {
    s->file_pos_known = false;
    const size_t back = stream_cache_size(s->cache) - stream_cache_pos(s->cache);
    bool ok = stream_cache_flush(s->cache, s->file_stream);
    if (ok && back > 0) ok = stream_seek(s->file_stream, -int32_t(back), StreamOffsetFromCurrent);
    s->sync_pending = false;
    return ok;
}

// Read mode: the read-ahead not consumed goes back to the file.
bool unread(BufferedFileStream* s) {
    s->file_pos_known = false;  // what follows writes or leaves the file
    if (stream_cache_size(s->cache) == 0) return true;
    bool ok = true;
    if (stream_cache_pos(s->cache) < stream_cache_size(s->cache)) {
        const size_t back = stream_cache_size(s->cache) - stream_cache_pos(s->cache);
        ok = stream_seek(s->file_stream, -int32_t(back), StreamOffsetFromCurrent);
    }
    stream_cache_drop(s->cache);
    return ok;
}

bool settle(BufferedFileStream* s) { return s->sync_pending ? flush(s) : unread(s); }

void buffered_free(Stream* stream) {
    BufferedFileStream* s = as_buffered(stream);
    (void)buffered_file_stream_sync(stream);
    stream_free(s->file_stream);
    stream_cache_free(s->cache);
    free(s);
}

size_t buffered_tell(Stream* stream);
size_t buffered_size(Stream* stream);

bool buffered_eof(Stream* stream) {
    BufferedFileStream* s = as_buffered(stream);
    if (!stream_cache_at_end(s->cache)) return false;
    // Write mode: the file stands at the cache's start, and the cache may reach past its end.
    if (s->sync_pending) return buffered_tell(stream) >= buffered_size(stream);
    return stream_eof(s->file_stream);
}

void buffered_clean(Stream* stream) {
    BufferedFileStream* s = as_buffered(stream);
    s->sync_pending = false;
    s->file_pos_known = false;
    stream_cache_drop(s->cache);
    stream_clean(s->file_stream);
}

// Read mode with the file's position known: a seek to `target` served from the cache, or by
// reading the window around it when it lies before the cache. False when the file must seek.
bool seek_in_window(BufferedFileStream* s, size_t target) {
    const size_t window_start = s->file_pos - stream_cache_size(s->cache);
    if (target >= window_start && target <= s->file_pos) {
        const int32_t move = int32_t(target - window_start) - int32_t(stream_cache_pos(s->cache));
        stream_cache_seek(s->cache, move);
        return true;
    }
    if (target > s->file_pos || !s->readable) return false;
    const size_t start = target > kReadBehind ? target - kReadBehind : 0;
    stream_cache_drop(s->cache);
    if (!stream_seek(s->file_stream, int32_t(start), StreamOffsetFromStart)) {
        s->file_pos_known = false;
        return false;
    }
    s->file_pos = start + stream_cache_fill(s->cache, s->file_stream);
    if (target > s->file_pos) return false;  // the file is shorter than it was
    stream_cache_seek(s->cache, int32_t(target - start));
    return true;
}

bool buffered_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    BufferedFileStream* s = as_buffered(stream);
    if (offset_type == StreamOffsetFromStart && offset >= 0 && !s->sync_pending && s->file_pos_known &&
        seek_in_window(s, size_t(offset))) {
        return true;
    }
    if (offset_type == StreamOffsetFromCurrent) {
        offset -= stream_cache_seek(s->cache, offset);
        if (offset == 0) return true;
        // Read mode: the file stands data_size bytes after the cache's start.
        if (offset < 0 && !s->sync_pending) offset -= int32_t(stream_cache_size(s->cache));
        // Write mode: once flushed, the file stands at the logical position the rest is counted from.
    }
    if (s->sync_pending) {
        if (!flush(s)) return false;
    } else {
        stream_cache_drop(s->cache);
    }
    const bool ok = stream_seek(s->file_stream, offset, offset_type);
    if (ok && offset_type == StreamOffsetFromStart) {
        s->file_pos = size_t(offset);
        s->file_pos_known = true;
    } else if (ok && offset_type == StreamOffsetFromCurrent && s->file_pos_known) {
        s->file_pos = size_t(int64_t(s->file_pos) + offset);
    } else {
        s->file_pos_known = false;
    }
    return ok;
}

size_t buffered_tell(Stream* stream) {
    BufferedFileStream* s = as_buffered(stream);
    const size_t file_position = s->file_pos_known && !s->sync_pending ? s->file_pos : stream_tell(s->file_stream);
    if (s->sync_pending) return file_position + stream_cache_pos(s->cache);
    return file_position + stream_cache_pos(s->cache) - stream_cache_size(s->cache);
}

size_t buffered_size(Stream* stream) {
    BufferedFileStream* s = as_buffered(stream);
    const size_t file_size = stream_size(s->file_stream);
    if (!s->sync_pending) return file_size;
    const size_t reach = stream_tell(s->file_stream) + stream_cache_size(s->cache);
    return reach > file_size ? reach : file_size;
}

size_t buffered_write(Stream* stream, const uint8_t* data, size_t size) {
    BufferedFileStream* s = as_buffered(stream);
    if (!s->sync_pending && !unread(s)) return 0;
    size_t placed = 0;
    for (;;) {
        s->sync_pending = true;
        placed += stream_cache_write(s->cache, data + placed, size - placed);
        if (placed == size) return size;
        s->sync_pending = false;
        if (!stream_cache_flush(s->cache, s->file_stream)) return placed;
    }
}

size_t buffered_read(Stream* stream, uint8_t* data, size_t size) {
    BufferedFileStream* s = as_buffered(stream);
    size_t got = 0;
    for (;;) {
        got += stream_cache_read(s->cache, data + got, size - got);
        if (got == size) return size;
        if (s->sync_pending && !flush(s)) return got;
        const size_t filled = stream_cache_fill(s->cache, s->file_stream);
        s->file_pos += filled;
        if (filled == 0) return got;
    }
}

bool buffered_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx) {
    BufferedFileStream* s = as_buffered(stream);
    if (!settle(s)) return false;
    return stream_delete_and_insert(s->file_stream, delete_size, write_callback, ctx);
}

const StreamVTable buffered_file_stream_vtable = {
    buffered_free, buffered_eof,   buffered_clean, buffered_seek,
    buffered_tell, buffered_size, buffered_write, buffered_read,
    buffered_delete_and_insert,
};

BufferedFileStream* as_buffered(Stream* stream) {
    kora_check(stream != nullptr && stream->vtable == &buffered_file_stream_vtable, "not a buffered file stream");
    return reinterpret_cast<BufferedFileStream*>(stream);
}

}  // namespace

Stream* buffered_file_stream_alloc(Storage* storage) {
    auto* s = static_cast<BufferedFileStream*>(malloc(sizeof(BufferedFileStream)));
    s->stream_base.vtable = &buffered_file_stream_vtable;
    s->file_stream = file_stream_alloc(storage);
    s->cache = stream_cache_alloc();
    s->sync_pending = false;
    s->readable = false;
    s->file_pos_known = false;
    s->file_pos = 0;
    return &s->stream_base;
}

bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    as_buffered(stream)->file_pos_known = false;
    as_buffered(stream)->readable = (access_mode & FSAM_READ) != 0;
    return file_stream_open(as_buffered(stream)->file_stream, path, access_mode, open_mode);
}

bool buffered_file_stream_close(Stream* stream) {
    BufferedFileStream* s = as_buffered(stream);
    if (!settle(s)) return false;
    return file_stream_close(s->file_stream);
}

bool buffered_file_stream_sync(Stream* stream) {
    BufferedFileStream* s = as_buffered(stream);
    return s->sync_pending ? flush(s) : true;
}
