// Tasks and the scheduler: ready lists per priority, one delayed list keyed by 64-bit wake
// ticks, preemption by priority, round robin among equal priorities at tick boundaries.
//
// Every change of the kernel's lists happens inside a critical section, in tasks and in
// interrupt handlers alike, so interrupt-safe calls may ready tasks directly even while the
// scheduler is suspended; suspension only holds back context switches and tick processing.
#include <string.h>

#include "FreeRTOS.h"
#include "kernel_internal.h"
#include "kernel_port.h"
#include "list.h"
#include "task.h"
#include "timers.h"

// The running task. The device port's context switch saves and loads its first word.
extern "C" {
// Points at the task that owns the processor. It is null until the first task is created and can
// become null again when vTaskSuspend takes the last ready task before the scheduler starts.
TCB_t* volatile pxCurrentTCB = nullptr;
}
// Where a task's name, stack start and stack depth (in words) sit in its control block, for a
// debugger or the board the image runs on, which find the running task through pxCurrentTCB.
extern "C" __attribute__((used)) const uint32_t ulTaskDebugLayout[3] = {
    offsetof(TCB_t, pcTaskName), offsetof(TCB_t, pxStack), offsetof(TCB_t, ulStackDepth)};

namespace {

using kernel::list_empty;
using kernel::list_head;
using kernel::list_init;
using kernel::list_insert_end;
using kernel::list_insert_sorted;
using kernel::list_item_init;
using kernel::list_remove;

// States of one notification slot. Zero is "not waiting", so the memset in xTaskCreateStatic
// leaves a new task's slots in the right state.
enum : uint8_t { kNotWaiting = 0, kWaitingNotification = 1, kNotificationReceived = 2 };

List_t ready_lists[configMAX_PRIORITIES];
List_t delayed_list;
List_t suspended_list;  // suspended tasks and tasks blocked without a timeout
bool lists_initialised;

TCB_t* idle_tcb;
// Lets vTaskSwitchContext find the highest ready priority without walking the lists. add_to_ready
// sets a bit and remove_from_state_list clears it, so moving an item into or out of a ready list
// by other means would leave a stale bit. With 32 bits, configMAX_PRIORITIES cannot exceed 32.
uint32_t ready_priorities;  // bit n: ready_lists[n] is not empty
// The tick count is kept as two words. Reading tick_low alone is one load, but the pair must be
// read and written with the tick interrupt held off, or a carry between the halves could be seen
// half done.
volatile TickType_t tick_low;
volatile uint32_t tick_high;
BaseType_t scheduler_running;
// A nesting depth, not a flag: each vTaskSuspendAll needs its own xTaskResumeAll, and switching
// starts again when the count is back to zero.
UBaseType_t scheduler_suspended;
// Ticks that arrived while the scheduler was suspended. xTaskResumeAll replays them one by one, so
// delayed tasks still wake in the order of their wake ticks.
TickType_t pended_ticks;
// Remembers a switch that is due but has not happened. It is set when a more urgent task is
// readied or a switch is refused during suspension, acted on by the next tick or by
// xTaskResumeAll, and cleared by vTaskSwitchContext.
BaseType_t yield_pending;
UBaseType_t number_of_tasks;
// Rises with each creation and does not fall on deletion, unlike number_of_tasks, so task numbers
// are not handed out again when tasks go away.
UBaseType_t task_number;

void initialise_lists() {
    for (auto& list : ready_lists) list_init(&list);
    list_init(&delayed_list);
    list_init(&suspended_list);
    lists_initialised = true;
}

uint64_t now64() { return (uint64_t(tick_high) << 32) | tick_low; }

void advance_tick(uint64_t ticks) {
    const uint64_t next = now64() + ticks;
    tick_high = uint32_t(next >> 32);
    tick_low = TickType_t(next);
}

// Event lists sort in ascending order, so a higher priority must give a smaller value to come
// first. With 8 priorities, priority 7 gives 1 and priority 0 gives 8.
uint64_t priority_order(UBaseType_t priority) { return configMAX_PRIORITIES - priority; }

// Decides by address whether the item's list is an element of the ready_lists array. A null
// container, the delayed list and the suspended list all fall outside that range.
bool in_ready_list(const TCB_t* tcb) {
    const List_t* c = tcb->xStateListItem.pxContainer;
    return c >= &ready_lists[0] && c < &ready_lists[configMAX_PRIORITIES];
}

void add_to_ready(TCB_t* tcb) {
    list_insert_end(&ready_lists[tcb->uxPriority], &tcb->xStateListItem);
    ready_priorities |= 1u << tcb->uxPriority;
}

void remove_from_state_list(TCB_t* tcb) {
    // Asked before the removal, because afterwards the item no longer says which list it was in.
    // The bit to clear is found through uxPriority, so a task's priority must not change while it
    // still sits in the list of the old one.
    const bool was_ready = in_ready_list(tcb);
    list_remove(&tcb->xStateListItem);
    if (was_ready && list_empty(&ready_lists[tcb->uxPriority])) {
        ready_priorities &= ~(1u << tcb->uxPriority);
    }
}

// Moves a task to another priority, keeping its place in the ready lists consistent.
void change_priority(TCB_t* tcb, UBaseType_t priority) {
    // While a task waits on an unordered list its event item carries the caller's value instead of
    // a priority. The in-use flag marks that, and overwriting the value here would lose what the
    // task waits for. The priority order is restored when it leaves the list.
    if ((tcb->xEventListItem.xItemValue & kernel::kEventItemValueInUse) == 0) {
        tcb->xEventListItem.xItemValue = priority_order(priority);
    }
    // The order matters: leave the old list under the old priority, change it, then join the new
    // list at its tail. A task that is not ready needs only the new number, since add_to_ready
    // reads it when the task wakes.
    if (in_ready_list(tcb)) {
        remove_from_state_list(tcb);
        tcb->uxPriority = priority;
        add_to_ready(tcb);
    } else {
        tcb->uxPriority = priority;
    }
}

// Moves the running task from its ready list to a waiting list; the caller holds the critical
// section and asks for the switch itself. With can_block_indefinitely false, portMAX_DELAY is an
// ordinary, very long delay and not an endless wait.
void add_current_to_delayed_list(TickType_t ticks, bool can_block_indefinitely) {
    if (xPortCanBlock() == pdFALSE) vKernelMisuse("blocking call with interrupts masked or in a critical section");
    TCB_t* tcb = pxCurrentTCB;
    // Cleared at the start of each wait, so an abort left over from an earlier wait is not taken
    // for the end of this one by xTaskCheckForTimeOut.
    tcb->ucDelayAborted = pdFALSE;
    remove_from_state_list(tcb);
    if (ticks == portMAX_DELAY && can_block_indefinitely) {
        list_insert_end(&suspended_list, &tcb->xStateListItem);
    } else {
        // The sum is 64 bits wide, so a wake tick past the 32-bit wrap still sorts after the
        // earlier ones and one delayed list is enough. At tick 0xFFFFFFF0 a delay of 0x20 gives
        // 0x100000010.
        tcb->xStateListItem.xItemValue = now64() + ticks;
        list_insert_sorted(&delayed_list, &tcb->xStateListItem);
    }
}

// Readies a task taken off a wait; true if it outranks the running task.
bool ready_released_task(TCB_t* tcb) {
    remove_from_state_list(tcb);
    add_to_ready(tcb);
    // Equal priority does not count as outranking, so the released task waits for its turn. The
    // switch is only recorded and reported here. If the caller does not act on the result,
    // yield_pending makes the next processed tick request it.
    if (pxCurrentTCB != nullptr && tcb->uxPriority > pxCurrentTCB->uxPriority) {
        yield_pending = pdTRUE;
        return true;
    }
    return false;
}

// Number of ticks for which nothing but the idle task has to run. It is 0 when other work is ready
// or a wake tick has been reached, and portMAX_DELAY when no task is in the delayed list.
TickType_t expected_idle_time() {
    if (pxCurrentTCB->uxPriority > tskIDLE_PRIORITY) return 0;
    if (ready_lists[tskIDLE_PRIORITY].uxNumberOfItems > 1) return 0;
    // Bit 0 belongs to the idle priority and is masked out; any other bit means that a more urgent
    // task is ready.
    if ((ready_priorities & ~1u) != 0) return 0;
    ListItem_t* head = list_head(&delayed_list);
    if (head == nullptr) return portMAX_DELAY;
    const uint64_t now = now64();
    if (head->xItemValue <= now) return 0;
    const uint64_t remaining = head->xItemValue - now;
    // A finite wait is capped one below portMAX_DELAY, so that it cannot be mistaken for the
    // answer that means no wake-up is due.
    return remaining >= portMAX_DELAY ? portMAX_DELAY - 1 : TickType_t(remaining);
}

void idle_task(void*) {
    for (;;) {
        // Gives way at once to other tasks at the idle priority instead of using up its time
        // slice.
        if (ready_lists[tskIDLE_PRIORITY].uxNumberOfItems > 1) taskYIELD();
        if (expected_idle_time() >= configEXPECTED_IDLE_TIME_BEFORE_SLEEP) {
            vTaskSuspendAll();
            // The first check is a cheap one made with the scheduler running. An interrupt may
            // have readied a task since, so the time is computed again under suspension, and it is
            // this second value that the sleep relies on.
            const TickType_t expected = expected_idle_time();
            if (expected >= configEXPECTED_IDLE_TIME_BEFORE_SLEEP) vPortSuppressTicksAndSleep(expected);
            (void)xTaskResumeAll();
        }
    }
}

TCB_t* resolve(TaskHandle_t task) { return task != nullptr ? task : pxCurrentTCB; }

// Takes a task off whatever object it waits on; false if it waited on none.
bool detach_from_event_list(TCB_t* tcb) {
    if (tcb->xEventListItem.pxContainer == nullptr) return false;
    list_remove(&tcb->xEventListItem);
    // Puts back the normal priority order, which also drops the in-use flag of an unordered wait.
    // The item is then ready for the next sorted event list.
    tcb->xEventListItem.xItemValue = priority_order(tcb->uxPriority);
    return true;
}

// Value update of a notification; false when a no-overwrite value is refused.
bool apply_notification(TCB_t* tcb, UBaseType_t index, uint32_t value, eNotifyAction action,
                        uint8_t previous_state) {
    switch (action) {
        case eSetBits: tcb->ulNotifiedValue[index] |= value; break;
        case eIncrement: tcb->ulNotifiedValue[index] = tcb->ulNotifiedValue[index] + 1; break;
        case eSetValueWithOverwrite: tcb->ulNotifiedValue[index] = value; break;
        case eSetValueWithoutOverwrite:
            // Needs the state from before this notification, because notify_masked has already
            // marked the slot as received. With an unread value of 5 in the slot, sending 7 is
            // refused and the 5 stays.
            if (previous_state == kNotificationReceived) return false;
            tcb->ulNotifiedValue[index] = value;
            break;
        case eNoAction: break;
        default: configASSERT(false);
    }
    return true;
}

}  // namespace

// ---- kernel-internal ------------------------------------------------------------------------

uint64_t kernel::tick_count64() {
    // The critical section keeps the tick interrupt from changing one half of the count between
    // the two reads.
    taskENTER_CRITICAL();
    const uint64_t now = now64();
    taskEXIT_CRITICAL();
    return now;
}

void kernel::place_on_unordered_event_list(List_t* list, uint64_t item_value, TickType_t ticks) {
    // The flag tells change_priority to leave the value alone for as long as the task waits. The
    // caller must hold a critical section and request the switch afterwards.
    pxCurrentTCB->xEventListItem.xItemValue = item_value | kEventItemValueInUse;
    list_insert_end(list, &pxCurrentTCB->xEventListItem);
    add_current_to_delayed_list(ticks, true);
}

bool kernel::remove_from_unordered_event_list(ListItem_t* item) {
    auto* tcb = static_cast<TCB_t*>(item->pvOwner);
    list_remove(item);
    // The caller's value is replaced here, so anything that needs the waited-for value must read
    // it before this call.
    item->xItemValue = priority_order(tcb->uxPriority);
    return ready_released_task(tcb);
}

// ---- tasks -----------------------------------------------------------------------------------

extern "C" TaskHandle_t xTaskCreateStatic(TaskFunction_t code, const char* name, uint32_t stack_depth,
                                          void* parameters, UBaseType_t priority, StackType_t* stack,
                                          StaticTask_t* buffer) {
    TCB_t* tcb = tcb_of(buffer);
    configASSERT(code != nullptr && stack != nullptr && tcb != nullptr && stack_depth > 0);
    // A priority that is too high is lowered to the top one instead of refused; it indexes
    // ready_lists and shifts a bit in ready_priorities, so it must stay in range.
    if (priority >= configMAX_PRIORITIES) priority = configMAX_PRIORITIES - 1;
    memset(static_cast<void*>(tcb), 0, sizeof(*tcb));
    // Painted so the stack's high-water mark can be found by scanning for the pattern.
    memset(stack, 0xA5, size_t(stack_depth) * sizeof(StackType_t));
    tcb->pxStack = stack;
    tcb->ulStackDepth = stack_depth;
    if (name != nullptr) {
        // Copies at most one character less than the field holds. The last byte keeps its zero
        // from the memset, so a long name is cut but still terminated.
        strncpy(tcb->pcTaskName, name, configMAX_TASK_NAME_LEN - 1);
    }
    tcb->uxPriority = priority;
    tcb->uxBasePriority = priority;
    list_item_init(&tcb->xStateListItem, tcb);
    list_item_init(&tcb->xEventListItem, tcb);
    tcb->xEventListItem.xItemValue = priority_order(priority);
    // Comes after the stack fields are filled in, since the control block is the port's way to
    // learn where the stack is. It must also follow the painting, which would wipe out anything
    // placed on the stack before.
    vPortInitTaskContext(tcb, code, parameters);

    taskENTER_CRITICAL();
    if (!lists_initialised) initialise_lists();
    number_of_tasks++;
    tcb->uxTaskNumber = ++task_number;
    add_to_ready(tcb);
    if (pxCurrentTCB == nullptr) {
        // Before the scheduler starts, the current task is simply the best candidate so far. A
        // later task of equal priority replaces an earlier one: after tasks of priority 2, 3 and
        // 3, the third is current.
        pxCurrentTCB = tcb;
    } else if (!scheduler_running && tcb->uxPriority >= pxCurrentTCB->uxPriority) {
        pxCurrentTCB = tcb;
    }
    if (scheduler_running && tcb->uxPriority > pxCurrentTCB->uxPriority) portYIELD_WITHIN_API();
    taskEXIT_CRITICAL();
    return tcb;
}

extern "C" void vTaskDelete(TaskHandle_t task) {
    taskENTER_CRITICAL();
    TCB_t* tcb = resolve(task);
    // A second delete of the same task stops here. It would otherwise lower number_of_tasks twice
    // and release the port's context twice.
    configASSERT(tcb != nullptr && !tcb->ucDeleted);
    remove_from_state_list(tcb);
    detach_from_event_list(tcb);
    // A deleted task is in no list, so its state can no longer be worked out from them;
    // eTaskGetState reads this flag first. The control block and stack came from the creator and
    // are not freed here.
    tcb->ucDeleted = pdTRUE;
    number_of_tasks--;
    vPortReleaseTaskContext(tcb);
    if (tcb == pxCurrentTCB && scheduler_running) {
        // A task deleting itself must not run on, but a suspended scheduler would refuse the
        // switch and return to it.
        configASSERT(scheduler_suspended == 0);
        portYIELD_WITHIN_API();
    }
    taskEXIT_CRITICAL();
}

extern "C" void vTaskDelay(TickType_t ticks) {
    if (ticks > 0) {
        configASSERT(scheduler_suspended == 0);
        taskENTER_CRITICAL();
        add_current_to_delayed_list(ticks, false);
        portYIELD_WITHIN_API();
        taskEXIT_CRITICAL();
    } else {
        // A delay of zero ticks does not block. It only offers the processor to other ready tasks
        // of the same priority.
        portYIELD_WITHIN_API();
    }
}

extern "C" BaseType_t xTaskDelayUntil(TickType_t* previous_wake, TickType_t increment) {
    configASSERT(previous_wake != nullptr && increment > 0 && scheduler_suspended == 0);
    taskENTER_CRITICAL();
    // Works on the low 32 bits because the caller keeps its wake time as a TickType_t. The wake
    // time moves by exactly one increment per call, so lateness does not add up.
    const TickType_t now = tick_low;
    const TickType_t wake = *previous_wake + increment;
    bool should_delay;
    if (now < *previous_wake) {
        // With both the tick and the wake time wrapped, the two compare normally again. If only
        // the tick has wrapped, the wake time has already passed and there is no delay.
        should_delay = wake < *previous_wake && wake > now;  // the tick wrapped since last wake
    } else {
        // From 100 with increment 10, tick 105 waits 5 ticks, while tick 115 is late and does not
        // wait. From 0xFFFFFFFA the wake time is 4; at tick 0xFFFFFFFC it has wrapped and the tick
        // has not, so the wait is 4 - 0xFFFFFFFC = 8 ticks.
        should_delay = wake < *previous_wake || wake > now;
    }
    *previous_wake = wake;
    if (should_delay) add_current_to_delayed_list(wake - now, false);
    portYIELD_WITHIN_API();
    taskEXIT_CRITICAL();
    return should_delay ? pdTRUE : pdFALSE;
}

extern "C" BaseType_t xTaskAbortDelay(TaskHandle_t task) {
    configASSERT(task != nullptr);
    BaseType_t result = pdFAIL;
    taskENTER_CRITICAL();
    if (eTaskGetState(task) == eBlocked) {
        // The abort is recorded only for a task that was waiting on an object, whose blocking call
        // learns of it through xTaskCheckForTimeOut. A plain delay just ends early.
        if (detach_from_event_list(task)) task->ucDelayAborted = pdTRUE;
        // Without this, a later notification would take the task for one still waiting and ready
        // it a second time.
        for (auto& state : task->ucNotifyState) {
            if (state == kWaitingNotification) state = kNotWaiting;
        }
        if (ready_released_task(task)) portYIELD_WITHIN_API();
        result = pdPASS;
    }
    taskEXIT_CRITICAL();
    return result;
}

extern "C" UBaseType_t uxTaskPriorityGet(TaskHandle_t task) {
    taskENTER_CRITICAL();
    const UBaseType_t priority = resolve(task)->uxPriority;
    taskEXIT_CRITICAL();
    return priority;
}

extern "C" UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t task) {
    const uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    const UBaseType_t priority = resolve(task)->uxPriority;
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return priority;
}

extern "C" void vTaskPrioritySet(TaskHandle_t task, UBaseType_t priority) {
    if (priority >= configMAX_PRIORITIES) priority = configMAX_PRIORITIES - 1;
    taskENTER_CRITICAL();
    TCB_t* tcb = resolve(task);
    const UBaseType_t old = tcb->uxPriority;
    bool yield = false;
    if (tcb != pxCurrentTCB) {
        // Another task needs a switch when it rises above the running one; the running task needs
        // one when it is lowered, as some other ready task may now outrank it.
        yield = priority > pxCurrentTCB->uxPriority;
    } else {
        yield = priority < old;
    }
    // An inherited priority stays until the mutex is given back.
    if (tcb->uxBasePriority == tcb->uxPriority || priority > tcb->uxPriority) {
        change_priority(tcb, priority);
    }
    tcb->uxBasePriority = priority;
    if (yield && scheduler_running) portYIELD_WITHIN_API();
    taskEXIT_CRITICAL();
}

extern "C" void vTaskSuspend(TaskHandle_t task) {
    taskENTER_CRITICAL();
    TCB_t* tcb = resolve(task);
    remove_from_state_list(tcb);
    detach_from_event_list(tcb);
    list_insert_end(&suspended_list, &tcb->xStateListItem);
    // Suspension ends a pending wait for a notification. If the slot stayed marked as waiting, the
    // next notification would ready the suspended task.
    for (auto& state : tcb->ucNotifyState) {
        if (state == kWaitingNotification) state = kNotWaiting;
    }
    if (tcb == pxCurrentTCB) {
        if (scheduler_running) {
            configASSERT(scheduler_suspended == 0);
            portYIELD_WITHIN_API();
        } else {
            // Before the start there is no context to switch, so the next candidate is picked by
            // hand from the highest ready list that has a task. If there is none the pointer stays
            // null, and the next task created takes it.
            pxCurrentTCB = nullptr;
            for (int p = configMAX_PRIORITIES - 1; p >= 0 && pxCurrentTCB == nullptr; --p) {
                if (ListItem_t* head = list_head(&ready_lists[p])) {
                    pxCurrentTCB = static_cast<TCB_t*>(head->pvOwner);
                }
            }
        }
    }
    taskEXIT_CRITICAL();
}

namespace {
bool is_suspended(const TCB_t* tcb) {
    return tcb->xStateListItem.pxContainer == &suspended_list &&
           tcb->xEventListItem.pxContainer == nullptr;
}
}  // namespace

extern "C" void vTaskResume(TaskHandle_t task) {
    configASSERT(task != nullptr);
    taskENTER_CRITICAL();
    if (task != pxCurrentTCB && is_suspended(task)) {
        if (ready_released_task(task)) portYIELD_WITHIN_API();
    }
    taskEXIT_CRITICAL();
}

extern "C" BaseType_t xTaskResumeFromISR(TaskHandle_t task) {
    configASSERT(task != nullptr);
    BaseType_t yield = pdFALSE;
    const uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    // An interrupt handler cannot switch tasks in the middle of its work, so the need for a switch
    // is returned to it. It is also kept in yield_pending for the next tick.
    if (is_suspended(task)) yield = ready_released_task(task) ? pdTRUE : pdFALSE;
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return yield;
}

extern "C" eTaskState eTaskGetState(TaskHandle_t task) {
    configASSERT(task != nullptr);
    if (task->ucDeleted) return eDeleted;
    if (task == pxCurrentTCB) return eRunning;
    taskENTER_CRITICAL();
    eTaskState state = eInvalid;
    const List_t* list = task->xStateListItem.pxContainer;
    if (in_ready_list(task)) {
        state = eReady;
    } else if (list == &delayed_list) {
        state = eBlocked;
    } else if (list == &suspended_list) {
        // This list holds suspended tasks and those blocked without a timeout. Being on an
        // object's list or having a slot marked as waiting shows that the task is blocked.
        state = eSuspended;
        if (task->xEventListItem.pxContainer != nullptr) state = eBlocked;
        for (auto s : task->ucNotifyState) {
            if (s == kWaitingNotification) state = eBlocked;
        }
    }
    taskEXIT_CRITICAL();
    return state;
}

extern "C" char* pcTaskGetName(TaskHandle_t task) { return resolve(task)->pcTaskName; }
extern "C" TaskHandle_t xTaskGetCurrentTaskHandle(void) { return pxCurrentTCB; }

// Every task not deleted is in one of the ready lists (the running one too), the delayed list or
// the suspended list; they change only inside critical sections.
extern "C" TaskHandle_t xTaskGetHandle(const char* name) {
    configASSERT(name != nullptr);
    TCB_t* found = nullptr;
    // Visits the ready lists from priority 0 upwards, then the delayed and suspended lists, and
    // keeps the first match, so with duplicate names the order decides. Names were cut on
    // creation, so searching for the full text of an overlong name finds nothing.
    auto search = [&](List_t* list) {
        for (ListItem_t* item = list_head(list); found == nullptr && item != nullptr && item != &list->xListEnd;
             item = item->pxNext) {
            auto* tcb = static_cast<TCB_t*>(item->pvOwner);
            if (strncmp(tcb->pcTaskName, name, configMAX_TASK_NAME_LEN) == 0) found = tcb;
        }
    };
    taskENTER_CRITICAL();
    if (lists_initialised) {
        for (List_t& list : ready_lists) search(&list);
        search(&delayed_list);
        search(&suspended_list);
    }
    taskEXIT_CRITICAL();
    return found;
}
extern "C" TaskHandle_t xTaskGetIdleTaskHandle(void) { return idle_tcb; }
extern "C" UBaseType_t uxTaskGetNumberOfTasks(void) { return number_of_tasks; }

extern "C" UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t task) {
    TCB_t* tcb = resolve(task);
    return ulPortStackHighWaterMark(tcb, tcb->ulStackDepth);
}

extern "C" void vTaskSetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index, void* value) {
    if (index >= 0 && index < configNUM_THREAD_LOCAL_STORAGE_POINTERS) {
        resolve(task)->pvThreadLocalStoragePointers[index] = value;
    }
}

extern "C" void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index) {
    if (index < 0 || index >= configNUM_THREAD_LOCAL_STORAGE_POINTERS) return nullptr;
    return resolve(task)->pvThreadLocalStoragePointers[index];
}

// ---- scheduler -------------------------------------------------------------------------------

extern "C" void vTaskStartScheduler(void) {
    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    uint32_t depth = 0;
    vApplicationGetIdleTaskMemory(&tcb, &stack, &depth);
    // The idle task keeps at least one ready list filled, which vTaskSwitchContext depends on
    // whenever all other tasks wait. Both service tasks are created before scheduler_running is
    // set, so creating them only updates the starting candidate and causes no switch.
    idle_tcb = xTaskCreateStatic(idle_task, configIDLE_TASK_NAME, depth, nullptr, tskIDLE_PRIORITY, stack, tcb);
    configASSERT(idle_tcb != nullptr);
    configASSERT(xTimerCreateTimerTask() == pdPASS);
    portDISABLE_INTERRUPTS();  // no tick before the first task runs
    tick_low = 0;
    tick_high = 0;
    scheduler_running = pdTRUE;
#ifdef configTASK_SWITCHED_IN
    if (pxCurrentTCB != nullptr) configTASK_SWITCHED_IN(pxCurrentTCB->pxStack);
#endif
    vPortStartScheduler();
}

extern "C" void vTaskSuspendAll(void) {
    taskENTER_CRITICAL();
    scheduler_suspended++;
    taskEXIT_CRITICAL();
}

extern "C" BaseType_t xTaskResumeAll(void) {
    BaseType_t already_yielded = pdFALSE;
    taskENTER_CRITICAL();
    configASSERT(scheduler_suspended > 0);
    if (--scheduler_suspended == 0 && scheduler_running) {
        // The count is already zero here, so xTaskIncrementTick processes each tick instead of
        // adding it to the pended ones again. The critical section keeps new ticks out until the
        // loop is done.
        while (pended_ticks > 0) {
            if (xTaskIncrementTick()) yield_pending = pdTRUE;
            pended_ticks--;
        }
        if (yield_pending) {
            // Tells the caller that a switch has been requested already, so it need not yield
            // again.
            already_yielded = pdTRUE;
            portYIELD_WITHIN_API();
        }
    }
    taskEXIT_CRITICAL();
    return already_yielded;
}

extern "C" BaseType_t xTaskGetSchedulerState(void) {
    if (!scheduler_running) return taskSCHEDULER_NOT_STARTED;
    return scheduler_suspended == 0 ? taskSCHEDULER_RUNNING : taskSCHEDULER_SUSPENDED;
}

// One word is read with one load, so no critical section is needed, unlike the 64-bit count.
extern "C" TickType_t xTaskGetTickCount(void) { return tick_low; }
extern "C" TickType_t xTaskGetTickCountFromISR(void) { return tick_low; }

extern "C" BaseType_t xTaskIncrementTick(void) {
    if (scheduler_suspended != 0) {
        // The lists are left alone while suspended; the time itself also stands still until the
        // tick is replayed.
        pended_ticks++;
        return pdFALSE;
    }
    advance_tick(1);
    const uint64_t now = now64();
    bool switch_required = false;
    while (ListItem_t* head = list_head(&delayed_list)) {
        // The list is sorted by wake tick, so the first task that is not yet due ends the search.
        if (head->xItemValue > now) break;
        auto* tcb = static_cast<TCB_t*>(head->pvOwner);
        // A task whose timeout ran out leaves the object it waited on as well. Otherwise the
        // object could later hand an event to a task that has stopped waiting.
        detach_from_event_list(tcb);
        remove_from_state_list(tcb);
        add_to_ready(tcb);
        if (tcb->uxPriority > pxCurrentTCB->uxPriority) switch_required = true;
    }
    // Another ready task of the running one's priority is enough for a switch at each tick;
    // vTaskSwitchContext then does the rotation.
    if (configUSE_TIME_SLICING && ready_lists[pxCurrentTCB->uxPriority].uxNumberOfItems > 1) {
        switch_required = true;
    }
    if (yield_pending) switch_required = true;
    return switch_required ? pdTRUE : pdFALSE;
}

extern "C" void vTaskSwitchContext(void) {
    if (scheduler_suspended != 0) {
        yield_pending = pdTRUE;
        // The current task goes on, and the refused switch is made up for by xTaskResumeAll.
        return;
    }
    yield_pending = pdFALSE;
    configASSERT(ready_priorities != 0);
    // The highest set bit is the highest ready priority: for 0b100101 there are 26 leading zeros,
    // and 31 - 26 = 5. The count is undefined for zero, which the assertion above rules out.
    const unsigned top = 31u - unsigned(__builtin_clz(ready_priorities));
    List_t* list = &ready_lists[top];
    ListItem_t* head = list_head(list);
    // The running task at the head of its list gives way to the next one of equal priority.
    if (head->pvOwner == pxCurrentTCB && list->uxNumberOfItems > 1) {
        list_remove(head);
        list_insert_end(list, head);
        head = list_head(list);
    }
    pxCurrentTCB = static_cast<TCB_t*>(head->pvOwner);
#ifdef configTASK_SWITCHED_IN
    configTASK_SWITCHED_IN(pxCurrentTCB->pxStack);
#endif
}

extern "C" void vTaskStepTick(TickType_t ticks) {
    taskENTER_CRITICAL();
    ListItem_t* head = list_head(&delayed_list);
    // Stepping beyond the first wake tick would make that task late, so the sleep must end at or
    // before it.
    configASSERT(head == nullptr || now64() + ticks <= head->xItemValue);
    // Only a tick wakes delayed tasks: a step that lands on a wake time leaves its last tick to
    // be counted as one (at the scheduler's resume), or the task would sleep a tick too long and
    // the idle task spin through it.
    if (ticks > 0 && head != nullptr && now64() + ticks == head->xItemValue) {
        // At tick 100 with a wake at 110, a step of 10 advances the count to 109 and pends one
        // tick. Replaying that tick reaches 110 and wakes the task.
        --ticks;
        ++pended_ticks;
    }
    advance_tick(ticks);
    taskEXIT_CRITICAL();
}

extern "C" eSleepModeStatus eTaskConfirmSleepModeStatus(void) {
    // Asked by the port just before it sleeps. An interrupt may have pended a tick or readied a
    // task since the idle task made its decision.
    if (pended_ticks != 0 || yield_pending) return eAbortSleep;
    if ((ready_priorities & ~1u) != 0 || ready_lists[tskIDLE_PRIORITY].uxNumberOfItems > 1) return eAbortSleep;
    return list_empty(&delayed_list) ? eNoTasksWaitingTimeout : eStandardSleep;
}

// ---- event lists and timeouts ----------------------------------------------------------------

extern "C" void vTaskPlaceOnEventList(List_t* event_list, TickType_t ticks) {
    configASSERT(event_list != nullptr && scheduler_suspended == 0);
    // Uses the priority order held in the event item, so the most urgent waiter is served first.
    // The task is then in two lists at once, the object's and a waiting list, and whoever wakes it
    // must take it off both.
    list_insert_sorted(event_list, &pxCurrentTCB->xEventListItem);
    add_current_to_delayed_list(ticks, true);
}

extern "C" BaseType_t xTaskRemoveFromEventList(const List_t* event_list) {
    // The list must not be empty, as the entry after the end marker is taken as the most urgent
    // waiter without a check.
    ListItem_t* head = event_list->xListEnd.pxNext;
    auto* tcb = static_cast<TCB_t*>(head->pvOwner);
    configASSERT(tcb != nullptr);
    list_remove(&tcb->xEventListItem);
    return ready_released_task(tcb) ? pdTRUE : pdFALSE;
}

extern "C" void vTaskInternalSetTimeOutState(TimeOut_t* timeout) { timeout->xTimeOnEntering = now64(); }

extern "C" BaseType_t xTaskCheckForTimeOut(TimeOut_t* timeout, TickType_t* ticks_to_wait) {
    BaseType_t result = pdFALSE;
    taskENTER_CRITICAL();
    const uint64_t now = now64();
    const uint64_t elapsed = now - timeout->xTimeOnEntering;
    // An abort counts as a timeout even if ticks are left, and is used up by this check so that it
    // ends one wait only.
    if (pxCurrentTCB->ucDelayAborted) {
        pxCurrentTCB->ucDelayAborted = pdFALSE;
        result = pdTRUE;
    } else if (*ticks_to_wait == portMAX_DELAY) {
        result = pdFALSE;
    } else if (elapsed < *ticks_to_wait) {
        *ticks_to_wait -= TickType_t(elapsed);
        timeout->xTimeOnEntering = now;
    } else {
        *ticks_to_wait = 0;
        result = pdTRUE;
    }
    taskEXIT_CRITICAL();
    return result;
}

extern "C" void vTaskMissedYield(void) { yield_pending = pdTRUE; }

// ---- mutex priority inheritance --------------------------------------------------------------

extern "C" TaskHandle_t pvTaskIncrementMutexHeldCount(void) {
    if (pxCurrentTCB != nullptr) pxCurrentTCB->uxMutexesHeld++;
    return pxCurrentTCB;
}

extern "C" BaseType_t xTaskPriorityInherit(TaskHandle_t holder) {
    if (holder == nullptr) return pdFALSE;
    if (holder->uxPriority < pxCurrentTCB->uxPriority) {
        // Raises the holder to the waiting task's priority, so that tasks in between cannot keep
        // it from giving the mutex back.
        change_priority(holder, pxCurrentTCB->uxPriority);
        return pdTRUE;
    }
    // The holder may already run at this priority or above thanks to another waiter. The answer is
    // still true if its own base is lower, since an inheritance is then in effect.
    return holder->uxBasePriority < pxCurrentTCB->uxPriority ? pdTRUE : pdFALSE;
}

extern "C" BaseType_t xTaskPriorityDisinherit(TaskHandle_t holder) {
    if (holder == nullptr) return pdFALSE;
    configASSERT(holder == pxCurrentTCB && holder->uxMutexesHeld > 0);
    holder->uxMutexesHeld--;
    // The raised priority stays until the last mutex is given back, because it is not recorded
    // which mutex caused it. With base 2, raised to 5 and two mutexes held, the first give keeps 5
    // and the second returns to 2.
    if (holder->uxPriority != holder->uxBasePriority && holder->uxMutexesHeld == 0) {
        change_priority(holder, holder->uxBasePriority);
        return pdTRUE;
    }
    return pdFALSE;
}

extern "C" void vTaskPriorityDisinheritAfterTimeout(TaskHandle_t holder, UBaseType_t highest_waiting) {
    if (holder == nullptr) return;
    // The waiter that gave up no longer counts, but the others do. With base 2 and a remaining
    // waiter of priority 4, a holder raised to 6 drops to 4; with no waiter above 2 it drops to 2.
    const UBaseType_t target = highest_waiting > holder->uxBasePriority ? highest_waiting : holder->uxBasePriority;
    // Only a holder of this one mutex can safely drop to a priority computed from it.
    if (holder->uxPriority != target && holder->uxMutexesHeld == 1) change_priority(holder, target);
}

// ---- task notifications ----------------------------------------------------------------------

namespace {
// Delivers a notification (interrupts masked by the caller); true when it released a waiting
// task that outranks the running one.
bool notify_masked(TaskHandle_t task, UBaseType_t index, uint32_t value, eNotifyAction action, uint32_t* previous,
                   BaseType_t* result) {
    configASSERT(task != nullptr && index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    if (previous != nullptr) *previous = task->ulNotifiedValue[index];
    // The old state is saved before the slot is marked, as it decides both whether a no-overwrite
    // value is refused and whether a task has to be woken. A refused value changes nothing in the
    // slot, which was already marked as received.
    const uint8_t state = task->ucNotifyState[index];
    task->ucNotifyState[index] = kNotificationReceived;
    *result = apply_notification(task, index, value, action, state) ? pdPASS : pdFAIL;
    if (state != kWaitingNotification) return false;
    configASSERT(task->xEventListItem.pxContainer == nullptr);
    return ready_released_task(task);
}
}  // namespace

extern "C" BaseType_t xTaskGenericNotify(TaskHandle_t task, UBaseType_t index, uint32_t value,
                                         eNotifyAction action, uint32_t* previous) {
    BaseType_t result;
    taskENTER_CRITICAL();
    if (notify_masked(task, index, value, action, previous, &result)) portYIELD_WITHIN_API();
    taskEXIT_CRITICAL();
    return result;
}

extern "C" BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t task, UBaseType_t index, uint32_t value,
                                                eNotifyAction action, uint32_t* previous, BaseType_t* woken) {
    BaseType_t result;
    const uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    if (notify_masked(task, index, value, action, previous, &result) && woken != nullptr) *woken = pdTRUE;
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return result;
}

extern "C" void vTaskGenericNotifyGiveFromISR(TaskHandle_t task, UBaseType_t index, BaseType_t* woken) {
    (void)xTaskGenericNotifyFromISR(task, index, 0, eIncrement, nullptr, woken);
}

namespace {
// Inside a critical section: the running task waits on `index` for at most `ticks`; the wait
// itself happens when the critical section is left.
void block_for_notification(TCB_t* tcb, UBaseType_t index, TickType_t ticks) {
    // With zero ticks only the mark is made and the task stays ready; the caller's second critical
    // section takes the mark off again.
    tcb->ucNotifyState[index] = kWaitingNotification;
    if (ticks > 0) {
        configASSERT(scheduler_suspended == 0);
        add_current_to_delayed_list(ticks, true);
        portYIELD_WITHIN_API();
    }
}
}  // namespace

extern "C" BaseType_t xTaskGenericNotifyWait(UBaseType_t index, uint32_t clear_on_entry, uint32_t clear_on_exit,
                                             uint32_t* value, TickType_t ticks) {
    configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    taskENTER_CRITICAL();
    TCB_t* tcb = pxCurrentTCB;
    // An unread notification is taken at once, without clearing bits on entry, so that its value
    // is not damaged before it is returned.
    if (tcb->ucNotifyState[index] != kNotificationReceived) {
        tcb->ulNotifiedValue[index] &= ~clear_on_entry;
        block_for_notification(tcb, index, ticks);
    }
    taskEXIT_CRITICAL();

    // A second critical section is needed because the wait takes place between the two. The slot
    // then tells how it ended: received means a notification came, and anything else means the
    // wait ended without one.
    taskENTER_CRITICAL();
    if (value != nullptr) *value = tcb->ulNotifiedValue[index];
    BaseType_t result = pdFALSE;
    if (tcb->ucNotifyState[index] == kNotificationReceived) {
        tcb->ulNotifiedValue[index] &= ~clear_on_exit;
        result = pdTRUE;
    }
    tcb->ucNotifyState[index] = kNotWaiting;
    taskEXIT_CRITICAL();
    return result;
}

extern "C" uint32_t ulTaskGenericNotifyTake(UBaseType_t index, BaseType_t clear_on_exit, TickType_t ticks) {
    configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    taskENTER_CRITICAL();
    TCB_t* tcb = pxCurrentTCB;
    // Looks at the value and not at the state, so the slot works as a counting semaphore: gives
    // made earlier are still there to be taken.
    if (tcb->ulNotifiedValue[index] == 0) block_for_notification(tcb, index, ticks);
    taskEXIT_CRITICAL();

    taskENTER_CRITICAL();
    const uint32_t result = tcb->ulNotifiedValue[index];
    // Returns the count from before the take. A count of 3 returns 3 and leaves 2, or 0 with
    // clear_on_exit; a zero after a timeout stays zero and does not wrap.
    if (result != 0) tcb->ulNotifiedValue[index] = clear_on_exit ? 0 : result - 1;
    tcb->ucNotifyState[index] = kNotWaiting;
    taskEXIT_CRITICAL();
    return result;
}

extern "C" BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t task, UBaseType_t index) {
    configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    taskENTER_CRITICAL();
    TCB_t* tcb = resolve(task);
    const BaseType_t result = tcb->ucNotifyState[index] == kNotificationReceived ? pdPASS : pdFAIL;
    // Only the received mark is dropped, and the value stays. A slot still marked as waiting is
    // left alone, so its task can still be woken.
    if (result == pdPASS) tcb->ucNotifyState[index] = kNotWaiting;
    taskEXIT_CRITICAL();
    return result;
}

extern "C" uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t task, UBaseType_t index, uint32_t bits) {
    configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    taskENTER_CRITICAL();
    TCB_t* tcb = resolve(task);
    const uint32_t previous = tcb->ulNotifiedValue[index];
    tcb->ulNotifiedValue[index] &= ~bits;
    taskEXIT_CRITICAL();
    return previous;
}
