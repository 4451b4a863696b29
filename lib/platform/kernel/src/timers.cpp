// Software timers. Commands reach the timer service task through its queue; the task keeps
// the active timers sorted by 64-bit expiry tick and runs their callbacks in expiry order.
#include "timers.h"

#include <string.h>

#include "FreeRTOS.h"
#include "kernel_internal.h"
#include "list.h"
#include "queue.h"
#include "task.h"

namespace {

enum : uint8_t { kActive = 1, kStatic = 2, kAutoReload = 4 };

// One entry of the command queue. The sign of command tells which half of the union is valid:
// negative for a function call, otherwise a timer command.
struct TimerMessage {
    BaseType_t command;
    union {
        struct {
            TickType_t value;
            Timer_t* timer;
        } timer;
        struct {
            PendedFunction_t function;
            void* parameter1;
            uint32_t parameter2;
        } call;
    };
};

// After it is set up, this list is changed only by code that runs in the service task, so its
// updates need no critical section. Other tasks reach it through the queue.
List_t active_timers;
StaticQueue_t command_queue_buffer;
uint8_t command_queue_storage[configTIMER_QUEUE_LENGTH * sizeof(TimerMessage)];
QueueHandle_t command_queue;
TaskHandle_t timer_task;

void ensure_queue() {
    taskENTER_CRITICAL();
    // Runs at the first timer creation or at the start of the service task, whichever comes first,
    // so commands can be queued before the scheduler runs. The check is made in the critical
    // section so that two tasks cannot both create the queue.
    if (command_queue == nullptr) {
        kernel::list_init(&active_timers);
        command_queue = xQueueCreateStatic(configTIMER_QUEUE_LENGTH, sizeof(TimerMessage), command_queue_storage,
                                           &command_queue_buffer);
    }
    taskEXIT_CRITICAL();
}

void insert_active(Timer_t* t, uint64_t expiry) {
    t->xTimerListItem.xItemValue = expiry;
    kernel::list_insert_sorted(&active_timers, &t->xTimerListItem);
}

// The timer expired at `expiry`; `now` may be later when the service task was held up. An
// auto-reload timer gets one callback for every period that has passed.
void expire(Timer_t* t, uint64_t expiry, uint64_t now) {
    if (t->ucStatus & kAutoReload) {
        uint64_t next = expiry + t->xTimerPeriodInTicks;
        // Catches up on the missed periods. With expiry 10, period 5 and now 21, the loop calls
        // back for two periods and stops at 25; the call at the end makes three, for 10, 15 and
        // 20.
        while (next <= now) {
            t->pxCallbackFunction(t);
            next += t->xTimerPeriodInTicks;
        }
        // The timer is back in the list before its last callback, so the callback finds it active
        // with its next expiry already set.
        insert_active(t, next);
    } else {
        t->ucStatus &= uint8_t(~kActive);
    }
    t->pxCallbackFunction(t);
}

void process_expired(uint64_t now) {
    while (ListItem_t* head = kernel::list_head(&active_timers)) {
        if (head->xItemValue > now) break;
        auto* t = static_cast<Timer_t*>(head->pvOwner);
        const uint64_t expiry = head->xItemValue;
        // Taken out before expire, which may insert it again. An auto-reload timer returns with an
        // expiry later than now, so the loop comes to an end.
        kernel::list_remove(head);
        expire(t, expiry, now);
    }
}

void process_command(const TimerMessage& m) {
    if (m.command < 0) {
        m.call.function(m.call.parameter1, m.call.parameter2);
        return;
    }
    Timer_t* t = m.timer.timer;
    // The old expiry is dropped whatever the command is. Start and period change insert the timer
    // again at its new place, and stop and delete leave it out.
    kernel::list_remove(&t->xTimerListItem);
    const uint64_t now = kernel::tick_count64();
    switch (m.command) {
        case tmrCOMMAND_START:
        case tmrCOMMAND_RESET:
        case tmrCOMMAND_START_FROM_ISR:
        case tmrCOMMAND_RESET_FROM_ISR: {
            t->ucStatus |= kActive;
            // The period counts from when the command was given, not from when it is served.
            const uint64_t issued = now - TickType_t(TickType_t(now) - m.timer.value);
            // A start given at tick 97 and served at 100 with period 10 expires at 107, not 110.
            // The age, 3 here, is a 32-bit difference and so stays right when the tick wraps
            // between the two.
            const uint64_t expiry = issued + t->xTimerPeriodInTicks;
            // The command waited in the queue for a whole period or longer, so the timer is due
            // already and its callback runs now.
            if (expiry <= now) {
                expire(t, expiry, now);
            } else {
                insert_active(t, expiry);
            }
            break;
        }
        case tmrCOMMAND_STOP:
        case tmrCOMMAND_STOP_FROM_ISR:
        case tmrCOMMAND_DELETE:
            t->ucStatus &= uint8_t(~kActive);
            break;
        case tmrCOMMAND_CHANGE_PERIOD:
        case tmrCOMMAND_CHANGE_PERIOD_FROM_ISR:
            configASSERT(m.timer.value > 0);
            t->ucStatus |= kActive;
            t->xTimerPeriodInTicks = m.timer.value;
            // Unlike a start, the new period counts from when the command is served, because the
            // message's value field carries the period and not a tick.
            insert_active(t, now + m.timer.value);
            break;
        default:
            configASSERT(false);
    }
}

void timer_service_task(void*) {
    for (;;) {
        process_expired(kernel::tick_count64());
        // With no active timer the task sleeps until a command arrives. Otherwise it waits on the
        // queue until the next expiry, so one blocking call serves both purposes.
        TickType_t wait = portMAX_DELAY;
        if (ListItem_t* head = kernel::list_head(&active_timers)) {
            const uint64_t now = kernel::tick_count64();
            wait = head->xItemValue <= now ? 0 : TickType_t(head->xItemValue - now);
        }
        TimerMessage m;
        if (xQueueReceive(command_queue, &m, wait) == pdPASS) {
            // Empties the queue before looking at the timers again, so a stop that is already
            // queued takes effect before the next expiry check.
            do {
                process_command(m);
            } while (xQueueReceive(command_queue, &m, 0) == pdPASS);
        }
    }
}

BaseType_t send(const TimerMessage& m, BaseType_t* woken, TickType_t ticks) {
    // There is no queue until a timer has been created or the scheduler started, so a function
    // call pended before that fails.
    if (command_queue == nullptr) return pdFAIL;
    // Commands from interrupt handlers need the queue call that does not block. The pended call
    // from an interrupt is tested by itself, as its command is negative and falls below the range
    // check.
    if (m.command >= tmrFIRST_FROM_ISR_COMMAND || m.command == tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR) {
        return xQueueSendToBackFromISR(command_queue, &m, woken);
    }
    // A task cannot block before the scheduler runs or while it is suspended, so a full queue then
    // fails at once.
    if (xTaskGetSchedulerState() != taskSCHEDULER_RUNNING) ticks = 0;
    return xQueueSendToBack(command_queue, &m, ticks);
}

}  // namespace

extern "C" BaseType_t xTimerCreateTimerTask(void) {
    ensure_queue();
    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    uint32_t depth = 0;
    vApplicationGetTimerTaskMemory(&tcb, &stack, &depth);
    timer_task = xTaskCreateStatic(timer_service_task, configTIMER_SERVICE_TASK_NAME, depth, nullptr,
                                   configTIMER_TASK_PRIORITY, stack, tcb);
    return timer_task != nullptr ? pdPASS : pdFAIL;
}

extern "C" TimerHandle_t xTimerCreateStatic(const char* name, TickType_t period, BaseType_t auto_reload, void* id,
                                            TimerCallbackFunction_t callback, StaticTimer_t* buffer) {
    Timer_t* t = timer_of(buffer);
    configASSERT(t != nullptr && period > 0 && callback != nullptr);
    ensure_queue();
    memset(static_cast<void*>(t), 0, sizeof(*t));
    // Only the pointer is stored, so the name must live as long as the timer does.
    t->pcTimerName = name;
    t->xTimerPeriodInTicks = period;
    t->pvTimerID = id;
    t->pxCallbackFunction = callback;
    // A new timer is not active; it enters the list when the service task handles a start, reset
    // or period change.
    t->ucStatus = uint8_t(kStatic | (auto_reload ? kAutoReload : 0));
    kernel::list_item_init(&t->xTimerListItem, t);
    return t;
}

extern "C" BaseType_t xTimerGenericCommand(TimerHandle_t t, BaseType_t command, TickType_t value,
                                           BaseType_t* woken, TickType_t ticks) {
    configASSERT(t != nullptr);
    TimerMessage m{};
    m.command = command;
    // The meaning depends on the command: the tick at which it was given for start and reset, the
    // new period for a period change.
    m.timer.value = value;
    m.timer.timer = t;
    return send(m, woken, ticks);
}

extern "C" BaseType_t xTimerPendFunctionCall(PendedFunction_t function, void* p1, uint32_t p2, TickType_t ticks) {
    TimerMessage m{};
    m.command = tmrCOMMAND_EXECUTE_CALLBACK;
    m.call.function = function;
    m.call.parameter1 = p1;
    m.call.parameter2 = p2;
    return send(m, nullptr, ticks);
}

extern "C" BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t function, void* p1, uint32_t p2,
                                                    BaseType_t* woken) {
    TimerMessage m{};
    // The separate command code makes send choose the interrupt form of the queue call. The
    // function itself runs later in the service task, not in the interrupt.
    m.command = tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR;
    m.call.function = function;
    m.call.parameter1 = p1;
    m.call.parameter2 = p2;
    return send(m, woken, 0);
}

extern "C" void* pvTimerGetTimerID(TimerHandle_t t) {
    configASSERT(t != nullptr);
    taskENTER_CRITICAL();
    void* id = t->pvTimerID;
    taskEXIT_CRITICAL();
    return id;
}

extern "C" void vTimerSetTimerID(TimerHandle_t t, void* id) {
    configASSERT(t != nullptr);
    taskENTER_CRITICAL();
    t->pvTimerID = id;
    taskEXIT_CRITICAL();
}

extern "C" BaseType_t xTimerIsTimerActive(TimerHandle_t t) {
    configASSERT(t != nullptr);
    taskENTER_CRITICAL();
    const BaseType_t active = (t->ucStatus & kActive) ? pdTRUE : pdFALSE;
    taskEXIT_CRITICAL();
    return active;
}

extern "C" TickType_t xTimerGetPeriod(TimerHandle_t t) { return t->xTimerPeriodInTicks; }
// Gives the low 32 bits of the expiry tick, to be compared with xTaskGetTickCount. It means
// something only while the timer is active, as a stop does not reset it.
extern "C" TickType_t xTimerGetExpiryTime(TimerHandle_t t) { return TickType_t(t->xTimerListItem.xItemValue); }
extern "C" const char* pcTimerGetName(TimerHandle_t t) { return t->pcTimerName; }
extern "C" BaseType_t xTimerGetReloadMode(TimerHandle_t t) { return (t->ucStatus & kAutoReload) ? pdTRUE : pdFALSE; }
extern "C" TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) { return timer_task; }
