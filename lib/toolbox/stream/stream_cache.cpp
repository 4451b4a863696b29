#include "toolbox/stream/stream_cache.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/check.h"

struct StreamCache {
    uint8_t data[kStreamCacheSize];
    size_t data_size;
    size_t position;
};

namespace {
StreamCache* checked(StreamCache* cache) {
    kora_check(cache != nullptr);
    kora_check(cache->position <= cache->data_size && cache->data_size <= kStreamCacheSize);
    return cache;
}
}  // namespace

StreamCache* stream_cache_alloc(void) { return static_cast<StreamCache*>(malloc(sizeof(StreamCache))); }

void stream_cache_free(StreamCache* cache) {
    kora_check(cache != nullptr);
    free(cache);
}

void stream_cache_drop(StreamCache* cache) {
    checked(cache)->data_size = 0;
    cache->position = 0;
}

bool stream_cache_at_end(StreamCache* cache) { return checked(cache)->position == cache->data_size; }
size_t stream_cache_size(StreamCache* cache) { return checked(cache)->data_size; }
size_t stream_cache_pos(StreamCache* cache) { return checked(cache)->position; }

size_t stream_cache_fill(StreamCache* cache, Stream* stream) {
    checked(cache)->data_size = stream_read(stream, cache->data, kStreamCacheSize);
    cache->position = 0;
    return cache->data_size;
}

bool stream_cache_flush(StreamCache* cache, Stream* stream) {
    const size_t written = stream_write(stream, checked(cache)->data, cache->data_size);
    const bool all = written == cache->data_size;
    stream_cache_drop(cache);
    return all;
}

size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size) {
    const size_t available = checked(cache)->data_size - cache->position;
    const size_t n = size < available ? size : available;
    memcpy(data, cache->data + cache->position, n);
    cache->position += n;
    return n;
}

size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size) {
    const size_t room = kStreamCacheSize - checked(cache)->position;
    const size_t n = size < room ? size : room;
    memcpy(cache->data + cache->position, data, n);
    cache->position += n;
    if (cache->data_size < cache->position) cache->data_size = cache->position;
    return n;
}

int32_t stream_cache_seek(StreamCache* cache, int32_t offset) {
    checked(cache);
    if (offset > 0) {
        const size_t ahead = cache->data_size - cache->position;
        const size_t move = size_t(offset) < ahead ? size_t(offset) : ahead;
        cache->position += move;
        return int32_t(move);
    }
    const size_t back = size_t(-int64_t(offset)) < cache->position ? size_t(-int64_t(offset)) : cache->position;
    cache->position -= back;
    return -int32_t(back);
}
