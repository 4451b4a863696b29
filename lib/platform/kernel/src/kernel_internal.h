// Kernel-private functions shared between the kernel's modules.
#pragma once

#include "FreeRTOS.h"
#include "kernel_objects.h"
#include "task.h"

extern "C" {
// The running task (tasks.cpp).
extern TCB_t* volatile pxCurrentTCB;
// Event lists of queues: the running task waits on one; the first waiter is released.
void vTaskPlaceOnEventList(List_t* pxEventList, TickType_t xTicksToWait);
BaseType_t xTaskRemoveFromEventList(const List_t* pxEventList);
}

namespace kernel {

// The tick count without wrap-around; deadlines inside the kernel use it.
uint64_t tick_count64();
// Places the running task on an event list in insertion order with an item value the task
// list code leaves alone (event groups keep their wait condition there).
void place_on_unordered_event_list(List_t* list, uint64_t item_value, TickType_t ticks_to_wait);
// Releases the owner of an event-list item found by walking the list; true if it outranks the
// running task.
bool remove_from_unordered_event_list(ListItem_t* item);
// Marks an item value as owned by the event-list user, not the priority order.
inline constexpr uint64_t kEventItemValueInUse = 1ull << 63;

}  // namespace kernel
