// Event groups. A waiter keeps its condition in its event-list item value: the awaited bits in
// the low 24 bits plus the clear-on-exit and wait-for-all flags. A setter releases every waiter
// whose condition holds and hands it the group's bits through the task's ulEventResult.
#include "event_groups.h"

#include "FreeRTOS.h"
#include "kernel_internal.h"
#include "list.h"
#include "task.h"
#include "timers.h"

namespace {

constexpr uint32_t kEventBitsMask = 0x00FFFFFFu;
// The flags sit just above the event bits, so one item value holds both: waiting for all of 0x5
// with clear-on-exit gives 0x03000005.
constexpr uint64_t kClearOnExit = 1ull << 24;
constexpr uint64_t kWaitForAll = 1ull << 25;
// Lies outside the event bits, so a release that hands over no bits still differs from a timeout,
// which leaves ulEventResult at 0.
constexpr uint32_t kUnblockedByBits = 1u << 31;

bool condition_met(EventBits_t current, EventBits_t wanted, bool all) {
    return all ? (current & wanted) == wanted : (current & wanted) != 0;
}

// Blocks the running task until the condition holds or the time runs out; returns the bits
// handed over by the setter, or the group's bits on timeout. Called inside a critical section.
EventBits_t block_for_bits(EventGroup_t* g, EventBits_t wanted, bool clear, bool all, TickType_t ticks) {
    TCB_t* self = xTaskGetCurrentTaskHandle();
    // Must be zeroed before the task is listed, or a flag left from an earlier wait would pass for
    // a release.
    self->ulEventResult = 0;
    const uint64_t condition = wanted | (clear ? kClearOnExit : 0) | (all ? kWaitForAll : 0);
    kernel::place_on_unordered_event_list(&g->xTasksWaitingForBits, condition, ticks);
    portYIELD_WITHIN_API();
    // Opens the caller's critical section so the switch can happen; it is entered again below to
    // balance the caller's own exit.
    taskEXIT_CRITICAL();

    taskENTER_CRITICAL();
    EventBits_t result;
    if (self->ulEventResult & kUnblockedByBits) {
        result = self->ulEventResult & kEventBitsMask;
    } else {
        result = g->uxEventBits;
        // Bits may have arrived between the timeout and this task running. No setter cleared them
        // for this waiter, so it does so itself; the result keeps the value from before the clear.
        if (condition_met(result, wanted, all) && clear) g->uxEventBits &= ~wanted;
    }
    return result;
}

void set_bits_callback(void* group, uint32_t bits) {
    (void)xEventGroupSetBits(static_cast<EventGroupHandle_t>(group), bits);
}

void clear_bits_callback(void* group, uint32_t bits) {
    (void)xEventGroupClearBits(static_cast<EventGroupHandle_t>(group), bits);
}

}  // namespace

extern "C" EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* static_buffer) {
    configASSERT(static_buffer != nullptr);
    EventGroup_t* buffer = event_group_of(static_buffer);
    buffer->uxEventBits = 0;
    buffer->ucStaticallyAllocated = pdTRUE;
    kernel::list_init(&buffer->xTasksWaitingForBits);
    return buffer;
}

extern "C" void vEventGroupDelete(EventGroupHandle_t g) {
    configASSERT(g != nullptr);
    taskENTER_CRITICAL();
    bool yield = false;
    while (ListItem_t* item = kernel::list_head(&g->xTasksWaitingForBits)) {
        // The flag without bits makes the waiter return 0 and never read the deleted group.
        static_cast<TCB_t*>(item->pvOwner)->ulEventResult = kUnblockedByBits;
        yield |= kernel::remove_from_unordered_event_list(item);
    }
    if (yield) portYIELD_WITHIN_API();
    taskEXIT_CRITICAL();
}

// Returns the bits as they were before any clear. With zero ticks or after a timeout the condition
// may not hold, so callers must test the result.
extern "C" EventBits_t xEventGroupWaitBits(EventGroupHandle_t g, EventBits_t wanted, BaseType_t clear,
                                           BaseType_t all, TickType_t ticks) {
    configASSERT(g != nullptr && wanted != 0 && (wanted & ~kEventBitsMask) == 0);
    taskENTER_CRITICAL();
    EventBits_t result = g->uxEventBits;
    if (condition_met(result, wanted, all != pdFALSE)) {
        if (clear) g->uxEventBits &= ~wanted;
    } else if (ticks != 0) {
        result = block_for_bits(g, wanted, clear != pdFALSE, all != pdFALSE, ticks);
    }
    taskEXIT_CRITICAL();
    return result;
}

extern "C" EventBits_t xEventGroupSetBits(EventGroupHandle_t g, EventBits_t bits) {
    configASSERT(g != nullptr && (bits & ~kEventBitsMask) == 0);
    taskENTER_CRITICAL();
    g->uxEventBits |= bits;
    EventBits_t to_clear = 0;
    bool yield = false;
    ListItem_t* end = &g->xTasksWaitingForBits.xListEnd;
    for (ListItem_t* item = end->pxNext; item != end;) {
        // Read before the removal below, which takes the item off this list.
        ListItem_t* next = item->pxNext;
        const uint64_t condition = item->xItemValue;
        const EventBits_t wanted = EventBits_t(condition) & kEventBitsMask;
        if (condition_met(g->uxEventBits, wanted, (condition & kWaitForAll) != 0)) {
            // Clears are gathered and applied after the walk, so two waiters for 0x1 are both
            // released even if the first asked for clear-on-exit.
            if (condition & kClearOnExit) to_clear |= wanted;
            static_cast<TCB_t*>(item->pvOwner)->ulEventResult = g->uxEventBits | kUnblockedByBits;
            yield |= kernel::remove_from_unordered_event_list(item);
        }
        item = next;
    }
    g->uxEventBits &= ~to_clear;
    // Taken after the clears, so a bit just set may already be missing from the result.
    const EventBits_t result = g->uxEventBits;
    if (yield) portYIELD_WITHIN_API();
    taskEXIT_CRITICAL();
    return result;
}

// Returns the bits from before the clear. Clearing cannot fulfil a wait, so the waiters are not
// examined.
extern "C" EventBits_t xEventGroupClearBits(EventGroupHandle_t g, EventBits_t bits) {
    configASSERT(g != nullptr && (bits & ~kEventBitsMask) == 0);
    taskENTER_CRITICAL();
    const EventBits_t before = g->uxEventBits;
    g->uxEventBits &= ~bits;
    taskEXIT_CRITICAL();
    return before;
}

extern "C" EventBits_t xEventGroupSync(EventGroupHandle_t g, EventBits_t set, EventBits_t wanted, TickType_t ticks) {
    configASSERT(g != nullptr && wanted != 0 && ((set | wanted) & ~kEventBitsMask) == 0);
    taskENTER_CRITICAL();
    const EventBits_t original = g->uxEventBits;
    (void)xEventGroupSetBits(g, set);
    EventBits_t result;
    // Tests the saved bits because the set may already have cleared the group. With wanted 0x7,
    // original 0x3 and set 0x4, releasing the earlier waiters leaves 0, yet 0x3 | 0x4 completes
    // the rendezvous.
    if (((original | set) & wanted) == wanted) {
        result = original | set;
        g->uxEventBits &= ~wanted;
    } else if (ticks != 0) {
        result = block_for_bits(g, wanted, true, true, ticks);
    } else {
        result = g->uxEventBits;
    }
    taskEXIT_CRITICAL();
    return result;
}

extern "C" EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t g) {
    configASSERT(g != nullptr);
    const uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    const EventBits_t bits = g->uxEventBits;
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return bits;
}

// Defers the walk over the waiters to the timer service task. The return value tells whether the
// request was queued, not the event bits, which may still be unchanged.
extern "C" BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t g, EventBits_t bits, BaseType_t* woken) {
    return xTimerPendFunctionCallFromISR(set_bits_callback, g, bits, woken);
}

extern "C" BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t g, EventBits_t bits) {
    return xTimerPendFunctionCallFromISR(clear_bits_callback, g, bits, nullptr);
}
