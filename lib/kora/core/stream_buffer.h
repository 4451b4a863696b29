// KoraStreamBuffer: a byte stream from one writer to one reader. A blocked reader wakes once
// `trigger_level` bytes are present.
#pragma once

#include "FreeRTOS.h"
#include "kora/core/base.h"
#include "kora/core/event_loop_link.h"

struct KoraStreamBuffer {
    StaticStreamBuffer_t container;
    size_t trigger_level;  // the kernel's stream buffer is opaque
    KoraEventLoopLink event_loop_link;
    uint8_t buffer[];  // size + 1 bytes in the same block
};

KoraStreamBuffer* kora_stream_buffer_alloc(size_t size, size_t trigger_level);
void kora_stream_buffer_free(KoraStreamBuffer* buffer);
// In an interrupt: never waits. Returns the bytes stored.
size_t kora_stream_buffer_send(KoraStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout);
size_t kora_stream_buffer_receive(KoraStreamBuffer* buffer, void* data, size_t length, uint32_t timeout);
size_t kora_stream_buffer_bytes_available(KoraStreamBuffer* buffer);

extern const struct KoraEventLoopContract kora_stream_buffer_event_loop_contract;
