// KoraSemaphore: binary (max_count 1) or counting. Acquire and release work in interrupts too.
#pragma once

#include "FreeRTOS.h"
#include "kora/core/base.h"
#include "kora/core/event_loop_link.h"

struct KoraSemaphore {
    StaticSemaphore_t container;
    uint32_t max_count;  // the kernel's semaphore is opaque
    KoraEventLoopLink event_loop_link;
};

KoraSemaphore* kora_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void kora_semaphore_free(KoraSemaphore* semaphore);
// In an interrupt the timeout must be 0 (else ErrorParameter).
KoraStatus kora_semaphore_acquire(KoraSemaphore* semaphore, uint32_t timeout);
// ErrorResource when already at the maximum.
KoraStatus kora_semaphore_release(KoraSemaphore* semaphore);
uint32_t kora_semaphore_get_count(KoraSemaphore* semaphore);
uint32_t kora_semaphore_get_space(KoraSemaphore* semaphore);

extern const struct KoraEventLoopContract kora_semaphore_event_loop_contract;
