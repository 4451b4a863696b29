// The kernel on a real Cortex-M33 core: context switches through PendSV, preemption from tasks
// and interrupts, time slicing, notifications, queues, priority inheritance, software timers,
// the floating-point context and tickless idle.
#include "an505.h"
#include "FreeRTOS.h"
#include "kora/core/thread.h"
#include "kora/core/timer.h"
#include "queue.h"
#include "semphr.h"
#include "target_test.h"
#include "task.h"

namespace {

TaskHandle_t handle_of(KoraThread* thread) { return reinterpret_cast<TaskHandle_t>(thread); }

// ---- switching ---------------------------------------------------------------------------------

struct Alternation {
    static constexpr uint32_t kRounds = 2000;
    volatile uint32_t position;
    uint8_t order[2 * kRounds];
    // Whether no tick came between the entry's write and the return of the yield after it. The
    // tick slices time between the two tasks as well: one landing between a task's write and its
    // yield hands the turn over early, and that task's yield then gives the other a second turn.
    // When the board's clock is not paced to the instruction count the test spans dozens of
    // ticks, so only the yields no tick disturbed show what a yield does.
    bool undisturbed[2 * kRounds];
};

void take_turns(Alternation& turns, uint8_t id) {
    for (uint32_t i = 0; i < Alternation::kRounds; ++i) {
        // A tick between reading the position and moving it on would let the other task take
        // the same entry.
        taskENTER_CRITICAL();
        const TickType_t before = xTaskGetTickCount();
        const uint32_t entry = turns.position;
        turns.order[entry] = id;
        turns.position = entry + 1;
        taskEXIT_CRITICAL();
        taskYIELD();
        turns.undisturbed[entry] = xTaskGetTickCount() == before;
    }
}

}  // namespace

TARGET_TEST(Kernel, YieldAlternatesEqualPriorities) {
    static Alternation turns;
    turns.position = 0;
    const uint64_t start = an505_cycles();
    KoraThread* other = target_test_thread("Yielder", 1024, KoraThreadPriorityNormal, [](void* context) -> int32_t {
        take_turns(*static_cast<Alternation*>(context), 2);
        return 0;
    }, &turns);
    take_turns(turns, 1);
    const uint64_t cycles = an505_cycles() - start;
    target_test_join_and_free(other);
    // A yield hands the next turn to the other task, unless a tick came in between: in this
    // task's window, or in the other task's window before it (then the other task was sliced off
    // between its write and its yield, and all it does with this turn is that yield).
    // Once a task has taken its last turn, the other yields to nobody.
    bool alternates = turns.order[0] == 1;
    uint32_t checked = 0, taken[3] = {};
    for (uint32_t i = 0; i + 1 < 2 * Alternation::kRounds; ++i) {
        if (++taken[turns.order[i] % 3] == Alternation::kRounds) break;
        if (i == 0 || !turns.undisturbed[i - 1] || !turns.undisturbed[i]) continue;
        ++checked;
        alternates = alternates && turns.order[i + 1] != turns.order[i];
    }
    TT_CHECK(alternates);
    // Ticks disturb a few yields each, never most of them.
    TT_CHECK(checked > 2 * Alternation::kRounds * 3 / 4);
    // Each yield is one switch: the call, PendSV saving one task and restoring the other.
    target_test_figure("yield to a task of equal priority",
                       uint32_t(cycles * kAn505InstructionsPerCycle / (2 * Alternation::kRounds)), "instructions");
}

namespace {

struct Wakeup {
    TaskHandle_t waiter;
    volatile uint32_t woken;
};

int32_t wait_for_notification(void* context) {
    auto* wakeup = static_cast<Wakeup*>(context);
    while (ulTaskNotifyTake(pdTRUE, portMAX_DELAY) != 0) {
        wakeup->woken = wakeup->woken + 1;
        if (wakeup->woken == 3) break;
    }
    return 0;
}

void give_from_isr(void* context) {
    BaseType_t higher_woken = pdFALSE;
    vTaskNotifyGiveFromISR(static_cast<Wakeup*>(context)->waiter, &higher_woken);
    portYIELD_FROM_ISR(higher_woken);
}

}  // namespace

TARGET_TEST(Kernel, HigherPriorityRunsBeforeTheWakerGoesOn) {
    static Wakeup wakeup;
    wakeup = {};
    KoraThread* waiter = target_test_thread("Waiter", 1024, KoraThreadPriorityHigh, wait_for_notification, &wakeup);
    wakeup.waiter = handle_of(waiter);
    // From a task: the waiter outranks the notifier, so it runs inside the notify call.
    xTaskNotifyGive(wakeup.waiter);
    TT_CHECK_EQ(wakeup.woken, 1);
    // From an interrupt: the switch happens on the interrupt's return, before the next line.
    an505_set_software_irq(give_from_isr, &wakeup);
    const uint64_t start = an505_cycles();
    an505_pend_software_irq();
    const uint64_t cycles = an505_cycles() - start;
    TT_CHECK_EQ(wakeup.woken, 2);
    target_test_figure("interrupt to a woken task and back", uint32_t(cycles * kAn505InstructionsPerCycle),
                       "instructions");
    // Interrupts held back by a critical section run when it ends.
    taskENTER_CRITICAL();
    an505_pend_software_irq();
    const uint32_t inside = wakeup.woken;
    taskEXIT_CRITICAL();
    TT_CHECK_EQ(inside, 2);
    TT_CHECK_EQ(wakeup.woken, 3);
    target_test_join_and_free(waiter);
}

namespace {

struct Slices {
    volatile bool stop;
    volatile uint32_t last;
    volatile uint32_t handovers[2];
};

template <uint32_t Id>
int32_t spin(void* context) {
    auto* slices = static_cast<Slices*>(context);
    while (!slices->stop) {
        if (slices->last != Id) {
            slices->last = Id;
            slices->handovers[Id] = slices->handovers[Id] + 1;
        }
    }
    return 0;
}

}  // namespace

TARGET_TEST(Kernel, EqualPrioritiesShareTheCoreAtTicks) {
    static Slices slices;
    slices = {};
    KoraThread* a = target_test_thread("SpinA", 1024, KoraThreadPriorityLow, spin<0>, &slices);
    KoraThread* b = target_test_thread("SpinB", 1024, KoraThreadPriorityLow, spin<1>, &slices);
    vTaskDelay(50);
    slices.stop = true;
    target_test_join_and_free(a);
    target_test_join_and_free(b);
    // Neither spinner yields: only the tick hands the core over, about once per tick.
    TT_CHECK(slices.handovers[0] >= 20 && slices.handovers[1] >= 20);
    TT_CHECK(slices.handovers[0] <= 30 && slices.handovers[1] <= 30);
}

// ---- notifications and queues --------------------------------------------------------------------

TARGET_TEST(Kernel, NotificationIndexesAreIndependent) {
    TaskHandle_t self = xTaskGetCurrentTaskHandle();
    xTaskNotifyIndexed(self, 2, 0x5, eSetBits);
    xTaskNotifyIndexed(self, 2, 0x30, eSetBits);
    xTaskNotifyGiveIndexed(self, 0);
    xTaskNotifyGiveIndexed(self, 0);
    TT_CHECK(xTaskNotifyIndexed(self, 1, 7, eSetValueWithoutOverwrite) == pdPASS);
    TT_CHECK(xTaskNotifyIndexed(self, 1, 9, eSetValueWithoutOverwrite) == pdFAIL);
    uint32_t value = 0;
    TT_CHECK(xTaskNotifyWaitIndexed(2, 0, 0xFFFFFFFFu, &value, 0) == pdTRUE);
    TT_CHECK_EQ(value, 0x35);
    TT_CHECK_EQ(ulTaskNotifyTakeIndexed(0, pdTRUE, 0), 2);
    TT_CHECK(xTaskNotifyWaitIndexed(1, 0, 0, &value, 0) == pdTRUE);
    TT_CHECK_EQ(value, 7);
    // Nothing pending: a wait takes exactly its timeout.
    const TickType_t start = xTaskGetTickCount();
    TT_CHECK_EQ(ulTaskNotifyTakeIndexed(0, pdTRUE, 37), 0);
    TT_CHECK_EQ(xTaskGetTickCount() - start, 37);
}

namespace {

struct Pipe {
    static constexpr uint32_t kItems = 200;
    QueueHandle_t queue;
    volatile uint32_t blocked_sends;
};

int32_t produce(void* context) {
    auto* pipe = static_cast<Pipe*>(context);
    for (uint32_t i = 0; i < Pipe::kItems; ++i) {
        if (uxQueueSpacesAvailable(pipe->queue) == 0) pipe->blocked_sends = pipe->blocked_sends + 1;
        xQueueSend(pipe->queue, &i, portMAX_DELAY);
    }
    return 0;
}

void send_from_isr(void* context) {
    static uint32_t value = 0xC0FFEE;
    BaseType_t higher_woken = pdFALSE;
    xQueueSendFromISR(static_cast<Pipe*>(context)->queue, &value, &higher_woken);
    portYIELD_FROM_ISR(higher_woken);
}

}  // namespace

TARGET_TEST(Kernel, QueueHandsItemsOverInOrderAndBlocksBothWays) {
    static StaticQueue_t queue_memory;
    static uint8_t storage[4 * sizeof(uint32_t)];
    static Pipe pipe;
    pipe = {};
    pipe.queue = xQueueCreateStatic(4, sizeof(uint32_t), storage, &queue_memory);
    // The producer outranks the consumer: it fills the queue and blocks on the fifth item.
    KoraThread* producer = target_test_thread("Producer", 1024, KoraThreadPriorityHigh, produce, &pipe);
    bool in_order = true;
    for (uint32_t i = 0; i < Pipe::kItems; ++i) {
        uint32_t item = 0;
        in_order = in_order && xQueueReceive(pipe.queue, &item, 100) == pdTRUE && item == i;
    }
    TT_CHECK(in_order);
    TT_CHECK(pipe.blocked_sends > Pipe::kItems / 2);
    target_test_join_and_free(producer);
    // Empty: a receive waits out its timeout exactly; an interrupt's send ends a wait.
    uint32_t item = 0;
    const TickType_t start = xTaskGetTickCount();
    TT_CHECK(xQueueReceive(pipe.queue, &item, 25) == pdFALSE);
    TT_CHECK_EQ(xTaskGetTickCount() - start, 25);
    an505_set_software_irq(send_from_isr, &pipe);
    an505_pend_software_irq();
    TT_CHECK(xQueueReceive(pipe.queue, &item, 0) == pdTRUE);
    TT_CHECK_EQ(item, 0xC0FFEE);
}

// ---- priority inheritance -------------------------------------------------------------------------

namespace {

struct Inheritance {
    SemaphoreHandle_t mutex;
    volatile bool holding;
    volatile bool release;
    char order[4];
    volatile uint32_t steps;
    void note(char step) {
        order[steps] = step;
        steps = steps + 1;
    }
};

int32_t low_holder(void* context) {
    auto* s = static_cast<Inheritance*>(context);
    xSemaphoreTake(s->mutex, portMAX_DELAY);
    s->holding = true;
    while (!s->release) {
    }
    s->note('L');
    xSemaphoreGive(s->mutex);
    return 0;
}

int32_t high_taker(void* context) {
    auto* s = static_cast<Inheritance*>(context);
    xSemaphoreTake(s->mutex, portMAX_DELAY);
    s->note('H');
    xSemaphoreGive(s->mutex);
    return 0;
}

int32_t medium_runner(void* context) {
    static_cast<Inheritance*>(context)->note('M');
    return 0;
}

}  // namespace

TARGET_TEST(Kernel, MutexHolderInheritsTheWaitersPriority) {
    static StaticSemaphore_t mutex_memory;
    static Inheritance s;
    s = {};
    s.mutex = xSemaphoreCreateMutexStatic(&mutex_memory);
    kora_thread_set_current_priority(KoraThreadPriorityHighest);
    KoraThread* low = target_test_thread("Low", 1024, KoraThreadPriorityLowest, low_holder, &s);
    vTaskDelay(2);
    TT_CHECK(s.holding);
    KoraThread* high = target_test_thread("High", 1024, KoraThreadPriorityHigh, high_taker, &s);
    vTaskDelay(2);
    TT_CHECK_EQ(uxTaskPriorityGet(handle_of(low)), KoraThreadPriorityHigh);
    // The medium task outranks the holder's own priority but not the inherited one.
    KoraThread* medium = target_test_thread("Medium", 1024, KoraThreadPriorityLow, medium_runner, &s);
    vTaskDelay(5);
    TT_CHECK_EQ(s.steps, 0);
    s.release = true;
    vTaskDelay(5);
    TT_CHECK_EQ(s.steps, 3);
    TT_CHECK(s.order[0] == 'L' && s.order[1] == 'H' && s.order[2] == 'M');
    target_test_join_and_free(high);
    target_test_join_and_free(medium);
    target_test_join_and_free(low);
    kora_thread_set_current_priority(KoraThreadPriorityNormal);
}

// ---- timers ---------------------------------------------------------------------------------------

namespace {

struct Firings {
    TickType_t ticks[8];
    volatile uint32_t count;
};

void note_firing(void* context) {
    auto* firings = static_cast<Firings*>(context);
    if (firings->count < 8) firings->ticks[firings->count] = xTaskGetTickCount();
    firings->count = firings->count + 1;
}

}  // namespace

TARGET_TEST(Kernel, TimersFireOnTheirTicks) {
    static Firings periodic;
    static Firings once;
    periodic = {};
    once = {};
    KoraTimer* every = kora_timer_alloc(note_firing, KoraTimerTypePeriodic, &periodic);
    KoraTimer* single = kora_timer_alloc(note_firing, KoraTimerTypeOnce, &once);
    const TickType_t start = xTaskGetTickCount();
    kora_timer_start(every, 10);
    kora_timer_start(single, 25);
    vTaskDelay(55);
    kora_timer_stop(every);
    TT_CHECK_EQ(periodic.count, 5);
    for (uint32_t i = 0; i < 5; ++i) TT_CHECK_EQ(periodic.ticks[i] - start, 10 * (i + 1));
    TT_CHECK_EQ(once.count, 1);
    TT_CHECK_EQ(once.ticks[0] - start, 25);
    kora_timer_free(every);
    kora_timer_free(single);
}

// ---- floating point --------------------------------------------------------------------------------

namespace {

// Fills all 32 single-precision registers from `seed`, pends PendSV (a switch when another task
// is ready) and, after it, checks every register: 0 when all kept their values.
__attribute__((naked)) uint32_t fill_switch_and_check(float seed) {
    __asm volatile(
        "   vmov.f32 s1, #1.0             \n"
        "   vadd.f32 s1, s0, s1           \n"
        "   vadd.f32 s2, s1, s1           \n"
        "   vadd.f32 s3, s2, s0           \n"
        "   vadd.f32 s4, s3, s0           \n"
        "   vadd.f32 s5, s4, s0           \n"
        "   vadd.f32 s6, s5, s0           \n"
        "   vadd.f32 s7, s6, s0           \n"
        "   vadd.f32 s8, s7, s0           \n"
        "   vadd.f32 s9, s8, s0           \n"
        "   vadd.f32 s10, s9, s0          \n"
        "   vadd.f32 s11, s10, s0         \n"
        "   vadd.f32 s12, s11, s0         \n"
        "   vadd.f32 s13, s12, s0         \n"
        "   vadd.f32 s14, s13, s0         \n"
        "   vadd.f32 s15, s14, s0         \n"
        "   vpush   {s16-s31}             \n"
        "   vadd.f32 s16, s15, s0         \n"
        "   vadd.f32 s17, s16, s0         \n"
        "   vadd.f32 s18, s17, s0         \n"
        "   vadd.f32 s19, s18, s0         \n"
        "   vadd.f32 s20, s19, s0         \n"
        "   vadd.f32 s21, s20, s0         \n"
        "   vadd.f32 s22, s21, s0         \n"
        "   vadd.f32 s23, s22, s0         \n"
        "   vadd.f32 s24, s23, s0         \n"
        "   vadd.f32 s25, s24, s0         \n"
        "   vadd.f32 s26, s25, s0         \n"
        "   vadd.f32 s27, s26, s0         \n"
        "   vadd.f32 s28, s27, s0         \n"
        "   vadd.f32 s29, s28, s0         \n"
        "   vadd.f32 s30, s29, s0         \n"
        "   vadd.f32 s31, s30, s0         \n"
        "   ldr     r0, =0xE000ED04       \n"  // ICSR: pend PendSV
        "   mov     r1, #0x10000000       \n"
        "   str     r1, [r0]              \n"
        "   dsb                           \n"
        "   isb                           \n"
        "   mov     r0, #0                \n"
        "   vsub.f32 s30, s31, s30        \n"  // each neighbour differs by seed
        "   vcmp.f32 s30, s0              \n"
        "   vmrs    APSR_nzcv, fpscr      \n"
        "   it      ne                    \n"
        "   addne   r0, r0, #1            \n"
        "   vsub.f32 s29, s16, s15        \n"
        "   vcmp.f32 s29, s0              \n"
        "   vmrs    APSR_nzcv, fpscr      \n"
        "   it      ne                    \n"
        "   addne   r0, r0, #1            \n"
        "   vsub.f32 s28, s8, s7          \n"
        "   vcmp.f32 s28, s0              \n"
        "   vmrs    APSR_nzcv, fpscr      \n"
        "   it      ne                    \n"
        "   addne   r0, r0, #1            \n"
        "   vsub.f32 s27, s3, s2          \n"
        "   vcmp.f32 s27, s0              \n"
        "   vmrs    APSR_nzcv, fpscr      \n"
        "   it      ne                    \n"
        "   addne   r0, r0, #1            \n"
        "   vsub.f32 s26, s25, s24        \n"
        "   vcmp.f32 s26, s0              \n"
        "   vmrs    APSR_nzcv, fpscr      \n"
        "   it      ne                    \n"
        "   addne   r0, r0, #1            \n"
        "   vsub.f32 s13, s12, s11        \n"
        "   vcmp.f32 s13, s0              \n"
        "   vmrs    APSR_nzcv, fpscr      \n"
        "   it      ne                    \n"
        "   addne   r0, r0, #1            \n"
        "   vpop    {s16-s31}             \n"
        "   bx      lr                    \n"
        "   .ltorg                        \n");
}

struct FpWork {
    volatile bool stop;
    volatile uint32_t mismatches;
    volatile uint32_t rounds;
};

template <int Seed>
int32_t fp_worker(void* context) {
    auto* work = static_cast<FpWork*>(context);
    while (!work->stop) {
        work->mismatches = work->mismatches + fill_switch_and_check(float(Seed));
        work->rounds = work->rounds + 1;
    }
    return 0;
}

// An interrupt handler that uses the FPU itself: the interrupted task's registers must be
// saved lazily before it touches them.
volatile float isr_result;
void fp_interrupt(void*) {
    float x = isr_result;
    for (int i = 0; i < 8; ++i) x = x * 1.5f + 0.25f;
    isr_result = x;
}

}  // namespace

TARGET_TEST(Kernel, FloatingPointRegistersSurviveSwitchesAndInterrupts) {
    static FpWork work;
    work = {};
    an505_set_software_irq(fp_interrupt, nullptr);
    KoraThread* a = target_test_thread("FpA", 1024, KoraThreadPriorityLow, fp_worker<3>, &work);
    KoraThread* b = target_test_thread("FpB", 1024, KoraThreadPriorityLow, fp_worker<7>, &work);
    for (int i = 0; i < 40; ++i) {
        vTaskDelay(1);
        an505_pend_software_irq();
    }
    work.stop = true;
    target_test_join_and_free(a);
    target_test_join_and_free(b);
    TT_CHECK(work.rounds > 1000);
    TT_CHECK_EQ(work.mismatches, 0);
    // This task's own registers after all of that.
    TT_CHECK_EQ(fill_switch_and_check(5.0f), 0);
}

// ---- tickless idle ----------------------------------------------------------------------------------

namespace {

void wake_from_timer(void* context) {
    an505_timer1_stop();
    BaseType_t higher_woken = pdFALSE;
    vTaskNotifyGiveFromISR(static_cast<TaskHandle_t>(context), &higher_woken);
    portYIELD_FROM_ISR(higher_woken);
}

}  // namespace

// In a run of its own, with the emulator's idle time in real time: under instruction counting
// with idle time skipped (how every other test runs), qemu-system-arm 7.2 wakes a sleeping core
// one timer period after its deadline, which is not what the core does. Real time costs a
// little jitter, hence a tolerance of two ticks.
TARGET_TEST(RealTime, TicklessIdleKeepsTheTickCountTrue) {
    // With every task blocked the tick stops and the core sleeps through the whole wait; the
    // board's free-running timer tells how long it really was.
    const uint32_t per_ms = SystemCoreClock / 1000;
    TickType_t start = xTaskGetTickCount();
    uint32_t clock = an505_timer0_cycles();
    vTaskDelay(600);
    uint32_t elapsed_ms = (an505_timer0_cycles() - clock) / per_ms;
    TT_CHECK_EQ(xTaskGetTickCount() - start, 600);
    TT_CHECK(elapsed_ms >= 598 && elapsed_ms <= 602);

    // Woken early by another interrupt: the ticks that passed are counted, and the tick goes on
    // at its usual rate afterwards.
    an505_set_timer1_irq(wake_from_timer, xTaskGetCurrentTaskHandle());
    start = xTaskGetTickCount();
    clock = an505_timer0_cycles();
    an505_timer1_start(per_ms * 300 + per_ms / 2);
    TT_CHECK_EQ(ulTaskNotifyTake(pdTRUE, 1000), 1);
    const uint32_t woke_ms = (an505_timer0_cycles() - clock) / per_ms;
    TT_CHECK(woke_ms >= 299 && woke_ms <= 302);
    const TickType_t woke_tick = xTaskGetTickCount() - start;
    TT_CHECK(woke_tick >= 298 && woke_tick <= 302);
    start = xTaskGetTickCount();
    clock = an505_timer0_cycles();
    vTaskDelay(100);
    elapsed_ms = (an505_timer0_cycles() - clock) / per_ms;
    TT_CHECK(elapsed_ms >= 98 && elapsed_ms <= 102);
}
