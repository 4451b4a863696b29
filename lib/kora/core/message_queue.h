// KoraMessageQueue: fixed-size messages copied in and out. Put and get work in interrupts and
// with interrupts masked, without waiting.
#pragma once

#include "FreeRTOS.h"
#include "kora/core/base.h"
#include "kora/core/event_loop_link.h"

struct KoraMessageQueue {
    StaticQueue_t container;
    uint32_t msg_count;  // its capacity: the kernel's queue is opaque
    KoraEventLoopLink event_loop_link;
    uint8_t buffer[];  // msg_count × msg_size bytes, in the same block
};

KoraMessageQueue* kora_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void kora_message_queue_free(KoraMessageQueue* queue);
// From an interrupt or masked: timeout must be 0 and msg non-null (else ErrorParameter).
KoraStatus kora_message_queue_put(KoraMessageQueue* queue, const void* msg, uint32_t timeout);
KoraStatus kora_message_queue_get(KoraMessageQueue* queue, void* msg, uint32_t timeout);
uint32_t kora_message_queue_get_count(KoraMessageQueue* queue);
uint32_t kora_message_queue_get_space(KoraMessageQueue* queue);

extern const struct KoraEventLoopContract kora_message_queue_event_loop_contract;
