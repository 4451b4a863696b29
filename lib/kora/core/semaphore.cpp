/*
 * Wraps a FreeRTOS binary or counting semaphore in a heap block with its maximum and an event loop
 * link. Acquire and release choose the interrupt or thread call, then notify the link on success:
 * a release makes a unit available (In), an acquire makes room for one (Out). The contract at the
 * end gives an event loop the link and the matching levels, computed from the count and the
 * maximum.
 */
#include "kora/core/semaphore.h"

#include <stdlib.h>

#include "kora/core/check.h"
#include "kora/core/kernel_handles.h"
#include "kora/core/event_loop.h"
#include "kora/core/kernel.h"
#include "semphr.h"

KoraSemaphore* kora_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    kora_check(!kora_kernel_is_irq());
    kora_check(max_count != 0);
    kora_check(initial_count <= max_count);
    auto* semaphore = static_cast<KoraSemaphore*>(malloc(sizeof(KoraSemaphore)));
    SemaphoreHandle_t handle;
    if (max_count == 1) {
        handle = xSemaphoreCreateBinaryStatic(&semaphore->container);
        kora_check(handle == handle_of(&semaphore->container));
        // The kernel creates a binary semaphore empty, so an initial count of 1 takes one give.
        // The counting variant receives its initial count directly.
        if (initial_count == 1) kora_check(xSemaphoreGive(handle) == pdPASS);
    } else {
        handle = xSemaphoreCreateCountingStatic(max_count, initial_count, &semaphore->container);
        kora_check(handle == handle_of(&semaphore->container));
    }
    semaphore->max_count = max_count;
    return semaphore;
}

void kora_semaphore_free(KoraSemaphore* semaphore) {
    kora_check(!kora_kernel_is_irq());
    kora_check(semaphore != nullptr);
    // The link is stored in the block being freed and must be unused by now.
    kora_check(kora_event_loop_link_is_free(&semaphore->event_loop_link));
    vSemaphoreDelete(handle_of(&semaphore->container));
    free(semaphore);
}

KoraStatus kora_semaphore_acquire(KoraSemaphore* semaphore, uint32_t timeout) {
    kora_check(semaphore != nullptr);
    if (kora_kernel_is_irq()) {
        // A handler cannot wait, so a nonzero timeout is refused before the count is touched.
        if (timeout != 0) return KoraStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if (xSemaphoreTakeFromISR(handle_of(&semaphore->container), &woken) != pdPASS) return KoraStatusErrorResource;
        // Requests a context switch if the call readied a thread of higher priority than the
        // interrupted one.
        portYIELD_FROM_ISR(woken);
    } else if (xSemaphoreTake(handle_of(&semaphore->container), timeout) != pdPASS) {
        return kora_status_after_wait(timeout);
    }
    kora_event_loop_link_notify(&semaphore->event_loop_link, KoraEventLoopEventOut);
    return KoraStatusOk;
}

KoraStatus kora_semaphore_release(KoraSemaphore* semaphore) {
    kora_check(semaphore != nullptr);
    if (kora_kernel_is_irq()) {
        BaseType_t woken = pdFALSE;
        if (xSemaphoreGiveFromISR(handle_of(&semaphore->container), &woken) != pdPASS) return KoraStatusErrorResource;
        portYIELD_FROM_ISR(woken);
    } else if (xSemaphoreGive(handle_of(&semaphore->container)) != pdPASS) {
        return KoraStatusErrorResource;
    }
    kora_event_loop_link_notify(&semaphore->event_loop_link, KoraEventLoopEventIn);
    return KoraStatusOk;
}

uint32_t kora_semaphore_get_count(KoraSemaphore* semaphore) {
    kora_check(semaphore != nullptr);
    return uint32_t(kora_kernel_is_irq() ? uxSemaphoreGetCountFromISR(handle_of(&semaphore->container))
                                         : uxSemaphoreGetCount(handle_of(&semaphore->container)));
}

uint32_t kora_semaphore_get_space(KoraSemaphore* semaphore) {
    kora_check(semaphore != nullptr);
    // With a maximum of 5 and a count of 2 the space is 3. The count call picks the interrupt
    // variant itself, so this works in both contexts.
    return semaphore->max_count - kora_semaphore_get_count(semaphore);
}

namespace {
KoraEventLoopLink* semaphore_link(void* object) { return &static_cast<KoraSemaphore*>(object)->event_loop_link; }
// In is true while an acquire could succeed, Out while a release could. Any other direction
// crashes.
bool semaphore_level(void* object, KoraEventLoopEvent direction) {
    kora_assert(object != nullptr);
    auto* semaphore = static_cast<KoraSemaphore*>(object);
    switch (direction) {
        case KoraEventLoopEventIn: return kora_semaphore_get_count(semaphore) > 0;
        case KoraEventLoopEventOut: return kora_semaphore_get_space(semaphore) > 0;
        default: kora_crash();
    }
}
}  // namespace

const KoraEventLoopContract kora_semaphore_event_loop_contract = {semaphore_link, semaphore_level};
