/*
 * Wraps a FreeRTOS queue whose control block, capacity and message storage share one heap block,
 * and ties it to the event loop. Put and get pick the interrupt or thread variant of the kernel
 * call, and only after it succeeds tell the event loop link that a message arrived (In) or a slot
 * came free (Out). The contract at the end lets a loop reach that link and ask for the current
 * level through the same count and space functions.
 */
#include "kora/core/message_queue.h"

#include <stdlib.h>

#include "kora/core/check.h"
#include "kora/core/kernel_handles.h"
#include "kora/core/kernel.h"
#include "queue.h"

KoraMessageQueue* kora_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    kora_check(!kora_kernel_is_irq_or_masked());
    kora_check(msg_count != 0 && msg_size != 0);
    // Widening to 64 bits keeps the product from wrapping before the test: 65536 × 65536 gives
    // 2^32 and is refused, where 32-bit arithmetic would give 0.
    kora_check(uint64_t(msg_count) * msg_size <= UINT32_MAX);
    auto* queue = static_cast<KoraMessageQueue*>(malloc(sizeof(KoraMessageQueue) + size_t(msg_count) * msg_size));
    QueueHandle_t handle = xQueueCreateStatic(msg_count, msg_size, queue->buffer, &queue->container);
    kora_check(handle == handle_of(&queue->container));
    queue->msg_count = msg_count;
    return queue;
}

void kora_message_queue_free(KoraMessageQueue* queue) {
    kora_check(!kora_kernel_is_irq_or_masked());
    kora_check(queue != nullptr);
    // The link lives inside the block about to be freed, so it must be out of use first.
    kora_check(kora_event_loop_link_is_free(&queue->event_loop_link));
    // The kernel still works on the control block here, so the delete precedes free. For a static
    // queue it leaves the memory to the caller.
    vQueueDelete(handle_of(&queue->container));
    free(queue);
}

KoraStatus kora_message_queue_put(KoraMessageQueue* queue, const void* msg, uint32_t timeout) {
    kora_check(queue != nullptr);
    if (msg == nullptr) return KoraStatusErrorParameter;
    // A thread with interrupts masked takes this path too, since the other call may block. A full
    // queue fails at once with ErrorResource.
    if (kora_kernel_is_irq_or_masked()) {
        if (timeout != 0) return KoraStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if (xQueueSendToBackFromISR(handle_of(&queue->container), msg, &woken) != pdPASS) return KoraStatusErrorResource;
        portYIELD_FROM_ISR(woken);
    } else if (xQueueSendToBack(handle_of(&queue->container), msg, timeout) != pdPASS) {
        return kora_status_after_wait(timeout);
    }
    kora_event_loop_link_notify(&queue->event_loop_link, KoraEventLoopEventIn);
    return KoraStatusOk;
}

KoraStatus kora_message_queue_get(KoraMessageQueue* queue, void* msg, uint32_t timeout) {
    kora_check(queue != nullptr);
    if (msg == nullptr) return KoraStatusErrorParameter;
    if (kora_kernel_is_irq_or_masked()) {
        if (timeout != 0) return KoraStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if (xQueueReceiveFromISR(handle_of(&queue->container), msg, &woken) != pdPASS) return KoraStatusErrorResource;
        portYIELD_FROM_ISR(woken);
    } else if (xQueueReceive(handle_of(&queue->container), msg, timeout) != pdPASS) {
        return kora_status_after_wait(timeout);
    }
    kora_event_loop_link_notify(&queue->event_loop_link, KoraEventLoopEventOut);
    return KoraStatusOk;
}

uint32_t kora_message_queue_get_count(KoraMessageQueue* queue) {
    kora_check(queue != nullptr);
    return uint32_t(kora_kernel_is_irq_or_masked() ? uxQueueMessagesWaitingFromISR(handle_of(&queue->container))
                                                   : uxQueueMessagesWaiting(handle_of(&queue->container)));
}

uint32_t kora_message_queue_get_space(KoraMessageQueue* queue) {
    kora_check(queue != nullptr);
    if (!kora_kernel_is_irq_or_masked()) return uint32_t(uxQueueSpacesAvailable(handle_of(&queue->container)));
    // Here space is worked out from the capacity: 8 slots with 3 messages waiting leave 5.
    // Restoring the saved mask keeps interrupts masked if the caller had masked them.
    const uint32_t mask = taskENTER_CRITICAL_FROM_ISR();
    const uint32_t space = queue->msg_count - uint32_t(uxQueueMessagesWaitingFromISR(handle_of(&queue->container)));
    taskEXIT_CRITICAL_FROM_ISR(mask);
    return space;
}

namespace {
KoraEventLoopLink* queue_link(void* object) { return &static_cast<KoraMessageQueue*>(object)->event_loop_link; }
// Reports the present state, not a change: In holds while a message waits, Out while a slot is
// free.
bool queue_level(void* object, KoraEventLoopEvent direction) {
    kora_assert(object != nullptr);
    auto* queue = static_cast<KoraMessageQueue*>(object);
    switch (direction) {
        case KoraEventLoopEventIn: return kora_message_queue_get_count(queue) > 0;
        case KoraEventLoopEventOut: return kora_message_queue_get_space(queue) > 0;
        default: kora_crash();
    }
}
}  // namespace

const KoraEventLoopContract kora_message_queue_event_loop_contract = {queue_link, queue_level};
