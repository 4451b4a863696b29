/*
 * Wraps a FreeRTOS stream buffer whose control block and bytes share one heap block, and links it
 * to the event loop. Send and receive move as many bytes as they can and return that number, which
 * may be less than asked for. Receive reports Out whenever it took something, while send reports
 * In only once the trigger level is reached. No lock is taken here, so several writers, or several
 * readers, must take turns by their own means.
 */
#include "kora/core/stream_buffer.h"

#include <stdlib.h>

#include "kora/core/check.h"
#include "kora/core/kernel_handles.h"
#include "kora/core/kernel.h"
#include <stream_buffer.h>  // the kernel's, not this module's header

KoraStreamBuffer* kora_stream_buffer_alloc(size_t size, size_t trigger_level) {
    kora_check(!kora_kernel_is_irq());
    kora_check(size != 0);
    auto* buffer = static_cast<KoraStreamBuffer*>(malloc(sizeof(KoraStreamBuffer) + size + 1));
    // The kernel keeps one byte free to tell full from empty: length size + 1 holds size bytes.
    StreamBufferHandle_t handle = xStreamBufferCreateStatic(size + 1, trigger_level, buffer->buffer, &buffer->container);
    kora_check(handle == handle_of(&buffer->container));
    // The kernel turns a trigger level of 0 into 1; the copy must agree, as send compares against
    // it.
    buffer->trigger_level = trigger_level == 0 ? 1 : trigger_level;  // as the kernel takes it
    return buffer;
}

void kora_stream_buffer_free(KoraStreamBuffer* buffer) {
    kora_check(!kora_kernel_is_irq());
    kora_check(buffer != nullptr);
    kora_check(kora_event_loop_link_is_free(&buffer->event_loop_link));
    vStreamBufferDelete(handle_of(&buffer->container));
    free(buffer);
}

size_t kora_stream_buffer_send(KoraStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout) {
    kora_check(buffer != nullptr);
    size_t sent;
    // The timeout is ignored in a handler, not refused: what fits is stored and the rest is left
    // to the caller.
    if (kora_kernel_is_irq()) {
        BaseType_t woken = pdFALSE;
        sent = xStreamBufferSendFromISR(handle_of(&buffer->container), data, length, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        sent = xStreamBufferSend(handle_of(&buffer->container), data, length, timeout);
    }
    // With a trigger level of 4, sending 3 bytes into an empty buffer raises no event; one more
    // byte brings it to 4 and does.
    if (sent > 0 && xStreamBufferBytesAvailable(handle_of(&buffer->container)) >= buffer->trigger_level) {
        kora_event_loop_link_notify(&buffer->event_loop_link, KoraEventLoopEventIn);
    }
    return sent;
}

size_t kora_stream_buffer_receive(KoraStreamBuffer* buffer, void* data, size_t length, uint32_t timeout) {
    kora_check(buffer != nullptr);
    size_t received;
    if (kora_kernel_is_irq()) {
        BaseType_t woken = pdFALSE;
        received = xStreamBufferReceiveFromISR(handle_of(&buffer->container), data, length, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        // A thread waits only if the buffer is empty. Bytes already there are returned at once,
        // even below the trigger level.
        received = xStreamBufferReceive(handle_of(&buffer->container), data, length, timeout);
    }
    if (received > 0) kora_event_loop_link_notify(&buffer->event_loop_link, KoraEventLoopEventOut);
    return received;
}

size_t kora_stream_buffer_bytes_available(KoraStreamBuffer* buffer) {
    kora_check(buffer != nullptr);
    return xStreamBufferBytesAvailable(handle_of(&buffer->container));
}

namespace {
KoraEventLoopLink* buffer_link(void* object) { return &static_cast<KoraStreamBuffer*>(object)->event_loop_link; }
// Asks the kernel for the current fill on each call, so no separate state has to be kept in step.
bool buffer_level(void* object, KoraEventLoopEvent direction) {
    kora_assert(object != nullptr);
    auto* buffer = static_cast<KoraStreamBuffer*>(object);
    switch (direction) {
        case KoraEventLoopEventIn: return xStreamBufferBytesAvailable(handle_of(&buffer->container)) > 0;
        case KoraEventLoopEventOut: return xStreamBufferSpacesAvailable(handle_of(&buffer->container)) > 0;
        default: kora_crash();
    }
}
}  // namespace

const KoraEventLoopContract kora_stream_buffer_event_loop_contract = {buffer_link, buffer_level};
