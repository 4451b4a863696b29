// Queues, and the semaphores and mutexes built on them (item size 0, the count is the number of
// messages waiting). Blocking calls loop: try, else place the task on the object's wait list
// and switch away; after waking, try again with the time that is left.
#include <string.h>

#include "FreeRTOS.h"
#include "kernel_internal.h"
#include "list.h"
#include "queue.h"
#include "task.h"

namespace {

using kernel::list_empty;
using kernel::list_head;
using kernel::list_init;

// Both mutex kinds carry a holder and priority inheritance; a semaphore has neither, although its
// item size is zero too.
bool is_mutex(const Queue_t* q) {
    return q->ucQueueType == queueQUEUE_TYPE_MUTEX || q->ucQueueType == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

// One past the last slot: four items of 8 bytes end at pcHead + 32. The cursors wrap to pcHead
// instead of resting here.
int8_t* storage_end(Queue_t* q) { return q->pcHead + q->uxLength * q->uxItemSize; }

// Equal cursors mean either empty or full, so the message count is what tells the two apart and
// must be reset with them. The mutex holder and the wait lists are left alone.
void reset_storage(Queue_t* q) {
    q->uxMessagesWaiting = 0;
    q->pcWriteTo = q->pcHead;
    q->pcReadFrom = q->pcHead;
}

// Stores one item (or one count); true if giving a mutex dropped an inherited priority.
bool copy_in(Queue_t* q, const void* item, BaseType_t position) {
    // The caller holds the critical section or interrupt mask and has already checked that there
    // is room, or is overwriting.
    bool yield = false;
    if (q->uxItemSize == 0) {
        if (is_mutex(q)) {
            // The holder must be passed on before the field is cleared, as it names the task whose
            // inherited priority is dropped.
            yield = xTaskPriorityDisinherit(q->pxMutexHolder) != pdFALSE;
            q->pxMutexHolder = nullptr;
        }
    } else if (position == queueSEND_TO_FRONT) {
        // pcReadFrom points at the next item to read, so a front insert steps it back one slot and
        // fills that. With four 8-byte slots and the cursor at pcHead, it wraps to offset 32 and
        // then back to 24, the last slot.
        q->pcReadFrom = (q->pcReadFrom == q->pcHead ? storage_end(q) : q->pcReadFrom) - q->uxItemSize;
        memcpy(q->pcReadFrom, item, q->uxItemSize);
    } else if (position == queueOVERWRITE && q->uxMessagesWaiting > 0) {
        // Length-one queue: the waiting item is replaced in place.
        memcpy(q->pcReadFrom, item, q->uxItemSize);
        // Returns before the count is raised, because the queue held one item before and still
        // does.
        return false;
    } else {
        memcpy(q->pcWriteTo, item, q->uxItemSize);
        q->pcWriteTo += q->uxItemSize;
        if (q->pcWriteTo >= storage_end(q)) q->pcWriteTo = q->pcHead;
    }
    q->uxMessagesWaiting = q->uxMessagesWaiting + 1;
    return yield;
}

// With `remove` false neither the cursor nor the count moves, so the same item is read again next
// time. For semaphores and mutexes only the count matters, as there is no storage to copy from.
void copy_out(Queue_t* q, void* buffer, bool remove) {
    if (q->uxItemSize != 0) {
        if (buffer != nullptr) memcpy(buffer, q->pcReadFrom, q->uxItemSize);
        if (remove) {
            q->pcReadFrom += q->uxItemSize;
            if (q->pcReadFrom >= storage_end(q)) q->pcReadFrom = q->pcHead;
        }
    }
    if (remove) q->uxMessagesWaiting = q->uxMessagesWaiting - 1;
}

// Reads only the head, which relies on the event list being kept in priority order. With no
// waiters it gives the idle priority, which lets a mutex holder fall back to its own base
// priority.
UBaseType_t highest_waiting_priority(List_t* waiters) {
    ListItem_t* head = list_head(waiters);
    return head == nullptr ? tskIDLE_PRIORITY : static_cast<TCB_t*>(head->pvOwner)->uxPriority;
}

// Shared by receive and peek: takes (or looks at) the front item, waiting up to `ticks`.
BaseType_t receive(Queue_t* q, void* buffer, TickType_t ticks, bool remove) {
    configASSERT(q != nullptr && (buffer != nullptr || q->uxItemSize == 0));
    TimeOut_t timeout;
    bool timeout_set = false;
    bool inherited = false;
    // The section stays closed from the test of the count until the task is on the wait list.
    // Otherwise an item could arrive in between, find no waiter to release, and leave this task
    // asleep beside it.
    taskENTER_CRITICAL();
    for (;;) {
        // Tested before the timeout on each pass, so an item that arrives just as the wait expires
        // is still taken.
        if (q->uxMessagesWaiting > 0) {
            copy_out(q, buffer, remove);
            bool yield = false;
            if (remove) {
                // Records the running task as holder and counts the mutex against it, which later
                // inheritance and the checks when giving depend on.
                if (is_mutex(q)) q->pxMutexHolder = pvTaskIncrementMutexHeldCount();
                if (!list_empty(&q->xTasksWaitingToSend)) {
                    yield = xTaskRemoveFromEventList(&q->xTasksWaitingToSend) != pdFALSE;
                }
            } else if (!list_empty(&q->xTasksWaitingToReceive)) {
                // A peek leaves the item: let the next reader have it as well.
                yield = xTaskRemoveFromEventList(&q->xTasksWaitingToReceive) != pdFALSE;
            }
            if (yield) portYIELD_WITHIN_API();
            taskEXIT_CRITICAL();
            return pdPASS;
        }
        if (ticks == 0) {
            taskEXIT_CRITICAL();
            return errQUEUE_EMPTY;
        }
        // The start time is taken once, on the first pass. Later passes measure against it and
        // shrink `ticks`, so being woken and losing the item to another task does not restart the
        // full wait.
        if (!timeout_set) {
            vTaskInternalSetTimeOutState(&timeout);
            timeout_set = true;
        } else if (xTaskCheckForTimeOut(&timeout, &ticks)) {
            // The holder was raised on behalf of this task, which is now giving up. Its priority
            // is recomputed from those still waiting: if waiters of priority 5 and 3 were queued
            // and the 5 times out, 3 is what counts.
            if (inherited) {
                vTaskPriorityDisinheritAfterTimeout(q->pxMutexHolder,
                                                    highest_waiting_priority(&q->xTasksWaitingToReceive));
            }
            taskEXIT_CRITICAL();
            return errQUEUE_EMPTY;
        }
        // Repeated on each pass because the mutex may have changed hands while this task slept.
        // The flag stays set once any pass has raised a holder.
        if (is_mutex(q) && xTaskPriorityInherit(q->pxMutexHolder)) inherited = true;
        vTaskPlaceOnEventList(&q->xTasksWaitingToReceive, ticks);
        // Requested while interrupts are still masked, so the switch is held back until the
        // critical section is left. Being woken reserves nothing: the loop has to compete for the
        // item again.
        portYIELD_WITHIN_API();
        taskEXIT_CRITICAL();  // the switch happens here; we continue once woken or timed out
        taskENTER_CRITICAL();
    }
}

Queue_t* init_queue(Queue_t* q, UBaseType_t length, UBaseType_t item_size, uint8_t* storage,
                          uint8_t type) {
    configASSERT(q != nullptr && length > 0);
    // Storage and item size go together: semaphores and mutexes have neither, queues need both.
    configASSERT((item_size == 0) == (storage == nullptr));
    // Also clears the mutex holder and the recursion count, so a reused buffer starts unowned.
    memset(static_cast<void*>(q), 0, sizeof(*q));
    q->pcHead = reinterpret_cast<int8_t*>(storage);
    q->uxLength = length;
    q->uxItemSize = item_size;
    q->ucQueueType = type;
    q->ucStaticallyAllocated = pdTRUE;
    list_init(&q->xTasksWaitingToSend);
    list_init(&q->xTasksWaitingToReceive);
    reset_storage(q);
    return q;
}

}  // namespace

// The handle is the caller's buffer itself, so buffer and storage must outlive all use of the
// queue.
extern "C" QueueHandle_t xQueueGenericCreateStatic(UBaseType_t length, UBaseType_t item_size, uint8_t* storage,
                                                   StaticQueue_t* buffer, uint8_t type) {
    return init_queue(queue_of(buffer), length, item_size, storage, type);
}

extern "C" QueueHandle_t xQueueCreateMutexStatic(uint8_t type, StaticQueue_t* buffer) {
    Queue_t* q = init_queue(queue_of(buffer), 1, 0, nullptr, type);
    q->uxMessagesWaiting = 1;  // a new mutex is available
    return q;
}

extern "C" QueueHandle_t xQueueCreateCountingSemaphoreStatic(UBaseType_t max_count, UBaseType_t initial_count,
                                                             StaticQueue_t* buffer) {
    // With a maximum of 5 and an initial count of 2, three gives succeed and a fourth finds the
    // semaphore full.
    configASSERT(max_count != 0 && initial_count <= max_count);
    Queue_t* q = init_queue(queue_of(buffer), max_count, 0, nullptr, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    q->uxMessagesWaiting = initial_count;
    return q;
}

extern "C" BaseType_t xQueueGenericSend(QueueHandle_t q, const void* item, TickType_t ticks, BaseType_t position) {
    configASSERT(q != nullptr && (item != nullptr || q->uxItemSize == 0));
    // copy_in overwrites the slot at the read cursor, which is the only item just when the length
    // is one.
    configASSERT(position != queueOVERWRITE || q->uxLength == 1);
    TimeOut_t timeout;
    bool timeout_set = false;
    taskENTER_CRITICAL();
    // Only the holder gives a mutex back; anyone else is refused rather than corrupting the
    // holder's inherited priority.
    if (is_mutex(q) && q->pxMutexHolder != nullptr && q->pxMutexHolder != xTaskGetCurrentTaskHandle()) {
        taskEXIT_CRITICAL();
        return errQUEUE_FULL;
    }
    for (;;) {
        // A free mutex already has a count of 1 out of 1, so giving it without a holder lands on
        // the full path below. An overwrite passes even when full and therefore does not wait.
        if (q->uxMessagesWaiting < q->uxLength || position == queueOVERWRITE) {
            bool yield = copy_in(q, item, position);
            // The woken reader is only made ready; the item stays in the queue until that reader
            // runs its loop again. `yield` may already be true from a dropped priority, so it is
            // only ever raised here.
            if (!list_empty(&q->xTasksWaitingToReceive) && xTaskRemoveFromEventList(&q->xTasksWaitingToReceive)) {
                yield = true;
            }
            if (yield) portYIELD_WITHIN_API();
            taskEXIT_CRITICAL();
            return pdPASS;
        }
        if (ticks == 0) {
            taskEXIT_CRITICAL();
            return errQUEUE_FULL;
        }
        if (!timeout_set) {
            vTaskInternalSetTimeOutState(&timeout);
            timeout_set = true;
        } else if (xTaskCheckForTimeOut(&timeout, &ticks)) {
            taskEXIT_CRITICAL();
            return errQUEUE_FULL;
        }
        // Placed on the list before the section is left, so a reader that frees a slot afterwards
        // will find this task.
        vTaskPlaceOnEventList(&q->xTasksWaitingToSend, ticks);
        portYIELD_WITHIN_API();
        taskEXIT_CRITICAL();
        taskENTER_CRITICAL();
    }
}

extern "C" BaseType_t xQueueGenericSendFromISR(QueueHandle_t q, const void* item, BaseType_t* woken,
                                               BaseType_t position) {
    configASSERT(q != nullptr && (item != nullptr || q->uxItemSize == 0));
    // Giving a held mutex changes the priority of its holder, and an interrupt handler is not that
    // task.
    configASSERT(!(is_mutex(q) && q->pxMutexHolder != nullptr));
    BaseType_t result = errQUEUE_FULL;
    const uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    if (q->uxMessagesWaiting < q->uxLength || position == queueOVERWRITE) {
        (void)copy_in(q, item, position);
        // The waiter is released before `woken` is tested, so a null pointer loses only the
        // report. `*woken` is never set to false here; the caller has to initialise it.
        if (!list_empty(&q->xTasksWaitingToReceive) && xTaskRemoveFromEventList(&q->xTasksWaitingToReceive) &&
            woken != nullptr) {
            *woken = pdTRUE;
        }
        result = pdPASS;
    }
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return result;
}

extern "C" BaseType_t xQueueGiveFromISR(QueueHandle_t q, BaseType_t* woken) {
    configASSERT(q != nullptr && q->uxItemSize == 0);
    return xQueueGenericSendFromISR(q, nullptr, woken, queueSEND_TO_BACK);
}

extern "C" BaseType_t xQueueReceive(QueueHandle_t q, void* buffer, TickType_t ticks) {
    return receive(q, buffer, ticks, true);
}

extern "C" BaseType_t xQueuePeek(QueueHandle_t q, void* buffer, TickType_t ticks) {
    return receive(q, buffer, ticks, false);
}

extern "C" BaseType_t xQueueSemaphoreTake(QueueHandle_t q, TickType_t ticks) {
    configASSERT(q != nullptr && q->uxItemSize == 0);
    return receive(q, nullptr, ticks, true);
}

extern "C" BaseType_t xQueueReceiveFromISR(QueueHandle_t q, void* buffer, BaseType_t* woken) {
    configASSERT(q != nullptr && (buffer != nullptr || q->uxItemSize == 0));
    BaseType_t result = pdFAIL;
    const uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    // A handler cannot block, so an empty queue fails at once. Taking an item frees a slot, so one
    // waiting sender is released.
    if (q->uxMessagesWaiting > 0) {
        copy_out(q, buffer, true);
        if (!list_empty(&q->xTasksWaitingToSend) && xTaskRemoveFromEventList(&q->xTasksWaitingToSend) &&
            woken != nullptr) {
            *woken = pdTRUE;
        }
        result = pdPASS;
    }
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return result;
}

extern "C" BaseType_t xQueuePeekFromISR(QueueHandle_t q, void* buffer) {
    configASSERT(q != nullptr && buffer != nullptr && q->uxItemSize != 0);
    BaseType_t result = pdFAIL;
    const uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    // Nothing is removed, so no sender gains room and no wait list is touched.
    if (q->uxMessagesWaiting > 0) {
        copy_out(q, buffer, false);
        result = pdPASS;
    }
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return result;
}

// A snapshot: the count may change as soon as the critical section is left.
extern "C" UBaseType_t uxQueueMessagesWaiting(QueueHandle_t q) {
    configASSERT(q != nullptr);
    taskENTER_CRITICAL();
    const UBaseType_t n = q->uxMessagesWaiting;
    taskEXIT_CRITICAL();
    return n;
}

extern "C" UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t q) {
    configASSERT(q != nullptr);
    return q->uxMessagesWaiting;
}

extern "C" UBaseType_t uxQueueSpacesAvailable(QueueHandle_t q) {
    configASSERT(q != nullptr);
    taskENTER_CRITICAL();
    const UBaseType_t n = q->uxLength - q->uxMessagesWaiting;
    taskEXIT_CRITICAL();
    return n;
}

extern "C" BaseType_t xQueueGenericReset(QueueHandle_t q, BaseType_t new_queue) {
    configASSERT(q != nullptr);
    taskENTER_CRITICAL();
    reset_storage(q);
    // list_init forgets waiters without releasing them, so `new_queue` suits only a queue nobody
    // waits on. The other path keeps the lists and lets one blocked sender use the emptied
    // storage.
    if (new_queue) {
        list_init(&q->xTasksWaitingToSend);
        list_init(&q->xTasksWaitingToReceive);
    } else if (!list_empty(&q->xTasksWaitingToSend) && xTaskRemoveFromEventList(&q->xTasksWaitingToSend)) {
        portYIELD_WITHIN_API();
    }
    taskEXIT_CRITICAL();
    return pdPASS;
}

extern "C" void vQueueDelete(QueueHandle_t q) {
    configASSERT(q != nullptr);
    // Static memory: nothing to release. Deleting an object with waiters is a caller error.
    configASSERT(list_empty(&q->xTasksWaitingToSend) && list_empty(&q->xTasksWaitingToReceive));
}

extern "C" uint8_t ucQueueGetQueueType(QueueHandle_t q) { return q->ucQueueType; }

extern "C" TaskHandle_t xQueueGetMutexHolder(QueueHandle_t q) {
    configASSERT(q != nullptr);
    taskENTER_CRITICAL();
    // Anything other than a mutex reports no holder, the same answer as for a free mutex.
    TaskHandle_t holder = is_mutex(q) ? q->pxMutexHolder : nullptr;
    taskEXIT_CRITICAL();
    return holder;
}

extern "C" TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t q) {
    configASSERT(q != nullptr);
    return is_mutex(q) ? q->pxMutexHolder : nullptr;
}

extern "C" BaseType_t xQueueTakeMutexRecursive(QueueHandle_t m, TickType_t ticks) {
    configASSERT(m != nullptr && m->ucQueueType == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    // Needs no critical section: only the running task can make itself the holder or stop being
    // it, so the answer for itself cannot change underneath. The same ownership protects the
    // recursion count.
    if (m->pxMutexHolder == xTaskGetCurrentTaskHandle()) {
        m->uxRecursiveCallCount++;
        return pdPASS;
    }
    const BaseType_t result = xQueueSemaphoreTake(m, ticks);
    // The first take moves the count from 0 to 1; a failed take leaves it alone.
    if (result == pdPASS) m->uxRecursiveCallCount++;
    return result;
}

extern "C" BaseType_t xQueueGiveMutexRecursive(QueueHandle_t m) {
    configASSERT(m != nullptr && m->ucQueueType == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    if (m->pxMutexHolder != xTaskGetCurrentTaskHandle()) return pdFAIL;
    // The mutex is handed back only by the give that matches the first take: after two takes the
    // count goes 2, 1, 0. The send needs no wait, since a held mutex always has room for its one
    // count.
    if (--m->uxRecursiveCallCount == 0) (void)xQueueGenericSend(m, nullptr, 0, queueSEND_TO_BACK);
    return pdPASS;
}
