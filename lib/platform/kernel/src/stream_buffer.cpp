// Stream buffers: a ring of xLength bytes holding at most xLength - 1. The single reader and the
// single writer block on task notification index 0; a writer wakes the reader once the bytes
// available reach the trigger level, a reader wakes the writer after taking anything.
#include "stream_buffer.h"

#include <string.h>

#include "FreeRTOS.h"
#include "kernel_objects.h"
#include "task.h"

namespace {

// Other notifications sent to a task on this index also end its wait here, so waking up does not
// prove that bytes or space arrived.
constexpr UBaseType_t kNotifyIndex = tskDEFAULT_INDEX_TO_NOTIFY;

// Adding xLength first keeps the unsigned sum from going below zero when the head has wrapped.
// With length 8, head 2 and tail 6 give 4; head 5 and tail 2 give 11, reduced to 3.
size_t bytes_available(const StreamBuffer_t* sb) {
    size_t count = sb->xLength + sb->xHead - sb->xTail;
    if (count >= sb->xLength) count -= sb->xLength;
    return count;
}

size_t space_available(const StreamBuffer_t* sb) {
    // One byte stays unused so that equal head and tail can only mean empty.
    return sb->xLength - 1 - bytes_available(sb);
}

size_t write_bytes(StreamBuffer_t* sb, const uint8_t* data, size_t count) {
    count = count < space_available(sb) ? count : space_available(sb);
    // The copy is split where the ring ends. With length 8, head 6 and tail 4, five bytes fit: two
    // go to offsets 6 and 7, three to offset 0 onwards, and the head becomes 11 % 8 = 3. Without a
    // wrap the second copy has length zero.
    const size_t first = count < sb->xLength - sb->xHead ? count : sb->xLength - sb->xHead;
    memcpy(sb->pucBuffer + sb->xHead, data, first);
    memcpy(sb->pucBuffer, data + first, count - first);
    sb->xHead = (sb->xHead + count) % sb->xLength;
    return count;
}

size_t read_bytes(StreamBuffer_t* sb, uint8_t* data, size_t count) {
    const size_t available = bytes_available(sb);
    count = count < available ? count : available;
    // Mirrors write_bytes: with tail 6 and head 3, two bytes come from the end and three from the
    // start, leaving tail equal to head.
    const size_t first = count < sb->xLength - sb->xTail ? count : sb->xLength - sb->xTail;
    memcpy(data, sb->pucBuffer + sb->xTail, first);
    memcpy(data + first, sb->pucBuffer, count - first);
    sb->xTail = (sb->xTail + count) % sb->xLength;
    return count;
}

// Wakes the task parked in `slot`, if any.
void wake(TCB_t* volatile* slot) {
    // Notifying and emptying the slot in one section means a parked task is notified once per
    // wait. The notification carries no value; it only ends the wait.
    taskENTER_CRITICAL();
    if (*slot != nullptr) {
        (void)xTaskGenericNotify(*slot, kNotifyIndex, 0, eNoAction, nullptr);
        *slot = nullptr;
    }
    taskEXIT_CRITICAL();
}

void wake_from_isr(TCB_t* volatile* slot, BaseType_t* woken) {
    // Saves and restores the previous mask, so it can be called with interrupts already masked.
    const uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    if (*slot != nullptr) {
        (void)xTaskGenericNotifyFromISR(*slot, kNotifyIndex, 0, eNoAction, nullptr, woken);
        *slot = nullptr;
    }
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
}

}  // namespace

extern "C" StreamBufferHandle_t xStreamBufferGenericCreateStatic(size_t size, size_t trigger, BaseType_t is_message,
                                                                 uint8_t* storage, StaticStreamBuffer_t* buffer) {
    StreamBuffer_t* sb = stream_buffer_of(buffer);
    configASSERT(storage != nullptr && sb != nullptr && is_message == pdFALSE && size > 1);
    // A level of zero would mean waking for nothing; one wakes the reader for any byte.
    if (trigger == 0) trigger = 1;
    configASSERT(trigger <= size);
    // Zeroed indices make the ring empty, and both waiting slots start free.
    memset(static_cast<void*>(sb), 0, sizeof(*sb));
    sb->pucBuffer = storage;
    sb->xLength = size;
    sb->xTriggerLevelBytes = trigger;
    return sb;
}

extern "C" void vStreamBufferDelete(StreamBufferHandle_t sb) {
    configASSERT(sb != nullptr && sb->xTaskWaitingToReceive == nullptr && sb->xTaskWaitingToSend == nullptr);
}

extern "C" size_t xStreamBufferSend(StreamBufferHandle_t sb, const void* data, size_t length, TickType_t ticks) {
    configASSERT(sb != nullptr && (data != nullptr || length == 0));
    if (ticks != 0) {
        // More than the buffer can ever hold waits only for an empty buffer, then sends what fits.
        const size_t capacity = sb->xLength - 1;
        // With a ring of 8, a send of 5 waits for 5 free bytes and a send of 20 waits for 7.
        const size_t wanted = length < capacity ? length : capacity;
        TimeOut_t timeout;
        vTaskInternalSetTimeOutState(&timeout);
        do {
            taskENTER_CRITICAL();
            // The space test and the parking below share one section, so a reader cannot free
            // space unnoticed between them. The stale notification is cleared before parking, or
            // it would end the wait at once.
            if (space_available(sb) >= wanted) {
                taskEXIT_CRITICAL();
                break;
            }
            (void)xTaskGenericNotifyStateClear(nullptr, kNotifyIndex);
            // There is one slot, so a second blocked writer would displace the first.
            configASSERT(sb->xTaskWaitingToSend == nullptr);
            sb->xTaskWaitingToSend = xTaskGetCurrentTaskHandle();
            taskEXIT_CRITICAL();
            (void)xTaskGenericNotifyWait(kNotifyIndex, 0, 0, nullptr, ticks);
            // After a timeout no reader has emptied the slot. Left set, it would trip the
            // assertion on the next pass or have a later read notify a task that no longer waits.
            sb->xTaskWaitingToSend = nullptr;
        } while (xTaskCheckForTimeOut(&timeout, &ticks) == pdFALSE);
    }
    taskENTER_CRITICAL();
    // Reached after a timeout too, so the result can be short or zero and the caller must check
    // it.
    const size_t written = write_bytes(sb, static_cast<const uint8_t*>(data), length);
    // With a level of 4 and two bytes stored, writing one wakes nobody; the next byte does.
    const bool reached_trigger = written > 0 && bytes_available(sb) >= sb->xTriggerLevelBytes;
    taskEXIT_CRITICAL();
    if (reached_trigger) wake(&sb->xTaskWaitingToReceive);
    return written;
}

extern "C" size_t xStreamBufferSendFromISR(StreamBufferHandle_t sb, const void* data, size_t length,
                                           BaseType_t* woken) {
    configASSERT(sb != nullptr && (data != nullptr || length == 0));
    const uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    const size_t written = write_bytes(sb, static_cast<const uint8_t*>(data), length);
    // The level is checked after the write, under the same mask, so the count includes these
    // bytes.
    if (written > 0 && bytes_available(sb) >= sb->xTriggerLevelBytes) wake_from_isr(&sb->xTaskWaitingToReceive, woken);
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return written;
}

extern "C" size_t xStreamBufferReceive(StreamBufferHandle_t sb, void* data, size_t length, TickType_t ticks) {
    configASSERT(sb != nullptr && (data != nullptr || length == 0));
    if (ticks != 0) {
        taskENTER_CRITICAL();
        // Any stored byte skips the wait, even below the trigger level; the level matters only to
        // a reader that is already parked.
        const bool empty = bytes_available(sb) == 0;
        if (empty) {
            (void)xTaskGenericNotifyStateClear(nullptr, kNotifyIndex);
            configASSERT(sb->xTaskWaitingToReceive == nullptr);
            sb->xTaskWaitingToReceive = xTaskGetCurrentTaskHandle();
        }
        taskEXIT_CRITICAL();
        // Waits once and does not loop. On timeout it returns whatever has arrived, possibly fewer
        // bytes than the trigger level or none.
        if (empty) {
            (void)xTaskGenericNotifyWait(kNotifyIndex, 0, 0, nullptr, ticks);
            sb->xTaskWaitingToReceive = nullptr;
        }
    }
    taskENTER_CRITICAL();
    const size_t received = read_bytes(sb, static_cast<uint8_t*>(data), length);
    taskEXIT_CRITICAL();
    // Any amount taken wakes the writer, which rechecks for itself whether the space is enough.
    if (received > 0) wake(&sb->xTaskWaitingToSend);
    return received;
}

extern "C" size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t sb, void* data, size_t length,
                                              BaseType_t* woken) {
    configASSERT(sb != nullptr && (data != nullptr || length == 0));
    const uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    const size_t received = read_bytes(sb, static_cast<uint8_t*>(data), length);
    if (received > 0) wake_from_isr(&sb->xTaskWaitingToSend, woken);
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return received;
}

// Takes no lock, so the other side may change the answer at once. For the reader it can only grow,
// as only the reader removes bytes.
extern "C" size_t xStreamBufferBytesAvailable(StreamBufferHandle_t sb) {
    configASSERT(sb != nullptr);
    return bytes_available(sb);
}

extern "C" size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t sb) {
    configASSERT(sb != nullptr);
    return space_available(sb);
}

extern "C" BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t sb) {
    return xStreamBufferBytesAvailable(sb) == 0 ? pdTRUE : pdFALSE;
}

extern "C" BaseType_t xStreamBufferIsFull(StreamBufferHandle_t sb) {
    return xStreamBufferSpacesAvailable(sb) == 0 ? pdTRUE : pdFALSE;
}

extern "C" BaseType_t xStreamBufferReset(StreamBufferHandle_t sb) {
    configASSERT(sb != nullptr);
    BaseType_t result = pdFAIL;
    taskENTER_CRITICAL();
    // Refused while a task is parked, since its wait was based on the old contents. The stored
    // bytes are not erased, only made unreachable.
    if (sb->xTaskWaitingToReceive == nullptr && sb->xTaskWaitingToSend == nullptr) {
        sb->xHead = 0;
        sb->xTail = 0;
        result = pdPASS;
    }
    taskEXIT_CRITICAL();
    return result;
}

extern "C" BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t sb, size_t trigger) {
    configASSERT(sb != nullptr);
    if (trigger == 0) trigger = 1;
    if (trigger > sb->xLength) return pdFALSE;
    // Writes read this level when they finish, so a change takes effect from the next write.
    sb->xTriggerLevelBytes = trigger;
    return pdTRUE;
}
