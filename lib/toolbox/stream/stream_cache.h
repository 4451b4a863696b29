// A 1024-byte window of a stream: read-ahead in read mode, bytes not yet written in write mode.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "toolbox/stream/stream.h"

inline constexpr size_t kStreamCacheSize = 1024;

typedef struct StreamCache StreamCache;

StreamCache* stream_cache_alloc(void);
void stream_cache_free(StreamCache* cache);
void stream_cache_drop(StreamCache* cache);
bool stream_cache_at_end(StreamCache* cache);
size_t stream_cache_size(StreamCache* cache);
size_t stream_cache_pos(StreamCache* cache);
// Reads up to 1024 bytes of `stream` into the cache (position 0); the count.
size_t stream_cache_fill(StreamCache* cache, Stream* stream);
// Writes the cache's bytes to `stream` and empties it; true when all were written.
bool stream_cache_flush(StreamCache* cache, Stream* stream);
size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size);
size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size);
// Moves the position within the cached bytes; the distance actually moved.
int32_t stream_cache_seek(StreamCache* cache, int32_t offset);
