// KoraMutex: a kernel mutex, normal or recursive (a recursive one is taken again by its holder
// and released as often). Not usable from interrupt handlers (ErrorISR).
#pragma once

#include "FreeRTOS.h"
#include "kora/core/base.h"
#include "kora/core/event_loop_link.h"

typedef enum : uint8_t { KoraMutexTypeNormal = 0, KoraMutexTypeRecursive = 1 } KoraMutexType;

struct KoraMutex {
    StaticSemaphore_t container;
    KoraEventLoopLink event_loop_link;
};

KoraMutex* kora_mutex_alloc(KoraMutexType type);
void kora_mutex_free(KoraMutex* mutex);
KoraStatus kora_mutex_acquire(KoraMutex* mutex, uint32_t timeout);
KoraStatus kora_mutex_release(KoraMutex* mutex);
// The holder's thread id, or null. Works in interrupt context.
void* kora_mutex_get_owner(KoraMutex* mutex);
