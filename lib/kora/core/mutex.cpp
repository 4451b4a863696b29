/*
 * Wraps a FreeRTOS mutex in a heap block together with an event loop link. Acquire and release ask
 * the kernel which kind of mutex it is, call the matching function, and on success notify the
 * link: Out after a take, In after a give. Handlers are turned away with ErrorISR, because a mutex
 * belongs to a thread; only the owner query has an interrupt path.
 */
#include "kora/core/mutex.h"

#include <stdlib.h>

#include "kora/core/check.h"
#include "kora/core/kernel_handles.h"
#include "kora/core/kernel.h"
#include "semphr.h"

namespace {
// The kind is read back from the kernel object, so the struct needs no type field. Plain and
// recursive calls must not be mixed on one mutex: only the recursive pair keeps the nesting count.
bool is_recursive(KoraMutex* mutex) {
    return ucQueueGetQueueType(handle_of(&mutex->container)) == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}
}  // namespace

KoraMutex* kora_mutex_alloc(KoraMutexType type) {
    kora_check(!kora_kernel_is_irq());
    auto* mutex = static_cast<KoraMutex*>(malloc(sizeof(KoraMutex)));
    SemaphoreHandle_t handle = nullptr;
    switch (type) {
        case KoraMutexTypeNormal: handle = xSemaphoreCreateMutexStatic(&mutex->container); break;
        case KoraMutexTypeRecursive: handle = xSemaphoreCreateRecursiveMutexStatic(&mutex->container); break;
        default: kora_crash();
    }
    kora_check(handle == handle_of(&mutex->container));
    return mutex;
}

void kora_mutex_free(KoraMutex* mutex) {
    kora_check(!kora_kernel_is_irq());
    kora_check(mutex != nullptr);
    // The link is part of the block freed below, so nothing may still be using it.
    kora_check(kora_event_loop_link_is_free(&mutex->event_loop_link));
    vSemaphoreDelete(handle_of(&mutex->container));
    free(mutex);
}

KoraStatus kora_mutex_acquire(KoraMutex* mutex, uint32_t timeout) {
    kora_check(mutex != nullptr);
    if (kora_kernel_is_irq()) return KoraStatusErrorISR;
    const BaseType_t taken = is_recursive(mutex) ? xSemaphoreTakeRecursive(handle_of(&mutex->container), timeout)
                                                 : xSemaphoreTake(handle_of(&mutex->container), timeout);
    if (taken != pdPASS) return kora_status_after_wait(timeout);
    kora_event_loop_link_notify(&mutex->event_loop_link, KoraEventLoopEventOut);
    return KoraStatusOk;
}

KoraStatus kora_mutex_release(KoraMutex* mutex) {
    kora_check(mutex != nullptr);
    if (kora_kernel_is_irq()) return KoraStatusErrorISR;
    const BaseType_t given =
        is_recursive(mutex) ? xSemaphoreGiveRecursive(handle_of(&mutex->container)) : xSemaphoreGive(handle_of(&mutex->container));
    // The give fails when a recursive mutex is not held by the caller, or when a normal one is
    // already free. No event is sent then.
    if (given != pdPASS) return KoraStatusErrorResource;
    kora_event_loop_link_notify(&mutex->event_loop_link, KoraEventLoopEventIn);
    return KoraStatusOk;
}

// The answer is a snapshot: unless the caller is the holder, ownership may change before it is
// used.
void* kora_mutex_get_owner(KoraMutex* mutex) {
    kora_check(mutex != nullptr);
    return kora_kernel_is_irq() ? xSemaphoreGetMutexHolderFromISR(handle_of(&mutex->container))
                                : xSemaphoreGetMutexHolder(handle_of(&mutex->container));
}
