// Kernel semantics the runtime relies on, run on the simulated device in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "event_groups.h"
#include "queue.h"
#include "semphr.h"
#include "stm32u5/core_cm33.h"
#include "stream_buffer.h"
#include "task.h"
#include "testing/scenario.h"
#include "timers.h"

using sim::Outcome;
using sim::testing::busy_us;
using sim::testing::current_scenario;
using sim::testing::Scenario;
using Trace = std::vector<std::string>;

namespace {

class Kernel : public ::testing::Test {
protected:
    Scenario s;
    void note(const std::string& text) { s.note(text); }
};

TEST_F(Kernel, HigherPriorityTaskPreemptsAtOnceWhenItWakes) {
    auto r = s.run([&] {
        s.spawn("low", 1, [&] {
            note("start");
            busy_us(5500);  // the high task's wake at tick 3 lands in here
            note("end");
        });
        s.spawn("high", 5, [&] {
            vTaskDelay(3);
            note("woke");
        });
    });
    EXPECT_EQ(r.outcome, Outcome::DeadEnd);
    EXPECT_EQ(s.trace, (Trace{"0 low: start", "3 high: woke", "5 low: end"}));
}

TEST_F(Kernel, EqualPrioritiesShareTheCpuAtTickBoundaries) {
    s.run([&] {
        for (const char* name : {"a", "b"}) {
            s.spawn(name, 2, [&] {
                TickType_t last = xTaskGetTickCount();
                for (int i = 0; i < 40; ++i) {
                    busy_us(100);
                    if (xTaskGetTickCount() != last) note("resumed");  // someone else had the CPU
                    last = xTaskGetTickCount();
                }
            });
        }
    });
    // a runs ticks 0-1, b 1-2, a 2-3 ...: every slice is exactly one tick and they alternate.
    ASSERT_GE(s.trace.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {  // while both still have work
        EXPECT_EQ(s.trace[i], std::to_string(i + 2) + (i % 2 == 0 ? " a" : " b") + ": resumed");
    }
}

// Every blocking call with a timeout returns after exactly that many ticks.
TEST_F(Kernel, BlockingCallsTimeOutAfterExactlyTheirTicks) {
    static StaticQueue_t qb;
    static uint8_t qs[4];
    static StaticSemaphore_t sb;
    static StaticEventGroup_t eb;
    static StaticStreamBuffer_t ssb;
    static uint8_t ss[16];
    struct Case {
        const char* name;
        std::function<bool()> wait;  // true when the wait (wrongly) succeeded
    };
    std::vector<Case> cases = {
        {"queue receive", [] {
             uint8_t b;
             return xQueueReceive(xQueueCreateStatic(4, 1, qs, &qb), &b, 17) == pdPASS;
         }},
        {"queue send to full", [] {
             QueueHandle_t q = xQueueCreateStatic(1, 1, qs, &qb);
             uint8_t b = 1;
             xQueueSend(q, &b, 0);
             return xQueueSend(q, &b, 17) == pdPASS;
         }},
        {"semaphore take", [] { return xSemaphoreTake(xSemaphoreCreateBinaryStatic(&sb), 17) == pdPASS; }},
        {"notify wait", [] { return xTaskNotifyWaitIndexed(1, 0, 0, nullptr, 17) == pdPASS; }},
        {"notify take", [] { return ulTaskNotifyTakeIndexed(2, pdTRUE, 17) != 0; }},
        {"event bits", [] {
             return xEventGroupWaitBits(xEventGroupCreateStatic(&eb), 1, pdTRUE, pdTRUE, 17) != 0;
         }},
        {"stream receive", [] {
             uint8_t b;
             return xStreamBufferReceive(xStreamBufferCreateStatic(sizeof ss, 1, ss, &ssb), &b, 1, 17) != 0;
         }},
        {"delay", [] {
             vTaskDelay(17);
             return false;
         }},
    };
    for (const auto& c : cases) {
        s.run([&] {
            s.spawn("waiter", 3, [&] {
                busy_us(400);  // start mid-tick
                const TickType_t start = xTaskGetTickCount();
                const bool succeeded = c.wait();
                note(std::string(succeeded ? "succeeded" : "timed out") + " after " +
                     std::to_string(xTaskGetTickCount() - start));
            });
        });
        EXPECT_EQ(s.trace, (Trace{"17 waiter: timed out after 17"})) << c.name;
    }
}

TEST_F(Kernel, MutexHolderInheritsThePriorityOfItsWaiter) {
    static StaticSemaphore_t mb;
    static SemaphoreHandle_t m;
    s.run([&] {
        m = xSemaphoreCreateMutexStatic(&mb);
        s.spawn("low", 1, [&] {
            xSemaphoreTake(m, portMAX_DELAY);
            busy_us(3000);  // high blocks on the mutex during this
            note("holds at priority " + std::to_string(uxTaskPriorityGet(nullptr)));
            EXPECT_EQ(xSemaphoreGetMutexHolder(m), xTaskGetCurrentTaskHandle());
            xSemaphoreGive(m);
            note("gave, back at " + std::to_string(uxTaskPriorityGet(nullptr)));
        });
        s.spawn("mid", 3, [&] {
            vTaskDelay(2);
            note("mid runs");
        });
        s.spawn("high", 5, [&] {
            vTaskDelay(1);
            xSemaphoreTake(m, portMAX_DELAY);
            note("high got it");
            xSemaphoreGive(m);
        });
    });
    // mid wakes at tick 2 but must not run before low has handed the mutex to high.
    EXPECT_EQ(s.trace, (Trace{"3 low: holds at priority 5", "3 high: high got it", "3 mid: mid runs",
                              "3 low: gave, back at 1"}));
}

TEST_F(Kernel, RecursiveMutexNeedsAsManyGivesAsTakes) {
    static StaticSemaphore_t mb;
    static SemaphoreHandle_t m;
    s.run([&] {
        m = xSemaphoreCreateRecursiveMutexStatic(&mb);
        s.spawn("owner", 2, [&] {
            xSemaphoreTakeRecursive(m, 0);
            xSemaphoreTakeRecursive(m, 0);
            xSemaphoreGiveRecursive(m);
            vTaskDelay(5);  // still held once: the other task must keep waiting
            note("gives the last one");
            xSemaphoreGiveRecursive(m);
        });
        s.spawn("other", 3, [&] {
            vTaskDelay(1);
            EXPECT_EQ(xSemaphoreGiveRecursive(m), pdFAIL);  // not the holder
            EXPECT_EQ(xSemaphoreGive(m), pdFAIL);
            xSemaphoreTakeRecursive(m, portMAX_DELAY);
            note("took it");
        });
    });
    EXPECT_EQ(s.trace, (Trace{"5 owner: gives the last one", "5 other: took it"}));
}

TEST_F(Kernel, NotificationIndexesAreIndependent) {
    static TaskHandle_t waiter;
    s.run([&] {
        waiter = s.spawn("waiter", 3, [&] {
            vTaskDelay(1);  // everything below is already pending when the waits start
            uint32_t value = 0;
            xTaskNotifyWaitIndexed(2, 0, 0xFFFFFFFF, &value, portMAX_DELAY);
            note("index 2 = " + std::to_string(value));
            note("index 0 take = " + std::to_string(ulTaskNotifyTakeIndexed(0, pdFALSE, 0)));
            xTaskNotifyWaitIndexed(1, 0, 0, &value, 0);
            note("index 1 = " + std::to_string(value));
        });
        s.spawn("sender", 2, [&] {
            xTaskNotifyIndexed(waiter, 1, 0x5, eSetBits);
            xTaskNotifyGiveIndexed(waiter, 0);
            xTaskNotifyGiveIndexed(waiter, 0);
            xTaskNotifyIndexed(waiter, 2, 0x30, eSetValueWithOverwrite);
            EXPECT_EQ(xTaskNotifyIndexed(waiter, 2, 0x1, eSetValueWithoutOverwrite), pdFAIL);
        });
    });
    EXPECT_EQ(s.trace, (Trace{"1 waiter: index 2 = 48", "1 waiter: index 0 take = 2", "1 waiter: index 1 = 5"}));
}

TEST_F(Kernel, StreamBufferReceiverWakesAtTheTriggerLevel) {
    static StaticStreamBuffer_t sbb;
    static uint8_t storage[65];
    static StreamBufferHandle_t sb;
    s.run([&] {
        sb = xStreamBufferCreateStatic(sizeof storage, 8, storage, &sbb);
        s.spawn("reader", 3, [&] {
            uint8_t data[64];
            const size_t n = xStreamBufferReceive(sb, data, sizeof data, portMAX_DELAY);
            note("got " + std::to_string(n));
        });
        s.spawn("writer", 2, [&] {
            const uint8_t bytes[4] = {1, 2, 3, 4};
            xStreamBufferSend(sb, bytes, 4, 0);
            vTaskDelay(3);
            note("4 more");
            xStreamBufferSend(sb, bytes, 4, 0);
        });
    });
    EXPECT_EQ(s.trace, (Trace{"3 writer: 4 more", "3 reader: got 8"}));
    EXPECT_EQ(xStreamBufferSpacesAvailable(sb), 64u);  // a buffer of length 65 holds 64
}

TEST_F(Kernel, TimerCallbacksRunOnTheServiceTaskInExpiryOrder) {
    static StaticTimer_t tb[3];
    static TimerHandle_t timers[3];
    s.run([&] {
        auto callback = [](TimerHandle_t t) {
            current_scenario().note(std::string(pcTimerGetName(t)) + " id " +
                                    std::to_string(reinterpret_cast<uintptr_t>(pvTimerGetTimerID(t))));
        };
        const TickType_t periods[3] = {30, 10, 20};
        const char* names[3] = {"t30", "t10", "t20"};
        for (int i = 0; i < 3; ++i) {
            timers[i] = xTimerCreateStatic(names[i], periods[i], pdFALSE, reinterpret_cast<void*>(uintptr_t(i)),
                                           callback, &tb[i]);
            xTimerStart(timers[i], 0);
        }
        s.spawn("user", 4, [&] {
            vTaskDelay(12);
            xTimerChangePeriod(timers[1], 5, portMAX_DELAY);  // restarts t10 from tick 12
            vTaskDelay(40);
            xTimerStop(timers[1], portMAX_DELAY);
        });
    });
    EXPECT_EQ(s.trace, (Trace{"10 TimersSrv: t10 id 1", "17 TimersSrv: t10 id 1", "20 TimersSrv: t20 id 2",
                              "30 TimersSrv: t30 id 0"}));
}

TEST_F(Kernel, AutoReloadTimerKeepsItsPeriodAndCanBeStopped) {
    static StaticTimer_t tb;
    s.run([&] {
        TimerHandle_t t = xTimerCreateStatic("tick", 4, pdTRUE, nullptr,
                                             [](TimerHandle_t) { current_scenario().note("fired"); }, &tb);
        xTimerStart(t, 0);
        s.spawn("stopper", 3, [t] {
            vTaskDelay(13);
            xTimerStop(t, portMAX_DELAY);
            vTaskDelay(1);  // the service task (priority 2) applies the command
            EXPECT_EQ(xTimerIsTimerActive(t), pdFALSE);
        });
    });
    EXPECT_EQ(s.trace, (Trace{"4 TimersSrv: fired", "8 TimersSrv: fired", "12 TimersSrv: fired"}));
}

// An interrupt handler's FromISR call wakes a higher-priority task, which runs as soon as the
// handler returns, before the interrupted task continues.
TEST_F(Kernel, InterruptSafeCallWakesHigherPriorityTaskOnHandlerExit) {
    static StaticSemaphore_t sb;
    static SemaphoreHandle_t sem;
    s.run([&] {
        sem = xSemaphoreCreateBinaryStatic(&sb);
        s.interrupt_at(2'500 * 160, 7, 6, [] {
            BaseType_t woken = pdFALSE;
            xSemaphoreGiveFromISR(sem, &woken);
            current_scenario().note_exact("gives");
            portYIELD_FROM_ISR(woken);
            current_scenario().note_exact("handler ends");
        });
        s.spawn("busy", 1, [&] {
            busy_us(5000);
            s.note_exact("busy done");
        });
        s.spawn("waiter", 4, [&] {
            xSemaphoreTake(sem, portMAX_DELAY);
            s.note_exact("woken");
        });
    });
    ASSERT_EQ(s.trace.size(), 4u);
    EXPECT_EQ(s.trace[0], "400000 ISR7: gives");
    EXPECT_NE(s.trace[1].find("ISR7: handler ends"), std::string::npos);
    EXPECT_NE(s.trace[2].find("waiter: woken"), std::string::npos);
    EXPECT_LT(std::stoull(s.trace[2]), 400000u + 1000u);  // within a few bus accesses
    EXPECT_NE(s.trace[3].find("busy: busy done"), std::string::npos);
}

// A kernel-level interrupt raised inside a critical section pends until the section ends; one
// above the kernel's ceiling still runs; PRIMASK holds back both.
TEST_F(Kernel, MaskedInterruptsPendUntilUnmasked) {
    s.run([&] {
        s.interrupt_at(1'000 * 160, 3, 6, [] { current_scenario().note_exact("kernel-level irq"); });
        s.interrupt_at(1'500 * 160, 4, 2, [] { current_scenario().note_exact("urgent irq"); });
        s.spawn("masker", 2, [&] {
            taskENTER_CRITICAL();
            busy_us(2000);
            s.note_exact("leaves critical");
            taskEXIT_CRITICAL();
            s.interrupt_at(s.simulation.now() + 100, 5, 2, [] { current_scenario().note_exact("urgent irq 2"); });
            __disable_irq();
            busy_us(1);
            s.note_exact("PRIMASK cleared");
            __enable_irq();
        });
    });
    ASSERT_EQ(s.trace.size(), 5u);
    EXPECT_EQ(s.trace[0], "240000 ISR4: urgent irq");
    EXPECT_NE(s.trace[1].find("masker: leaves critical"), std::string::npos);
    EXPECT_NE(s.trace[2].find("ISR3: kernel-level irq"), std::string::npos);
    EXPECT_NE(s.trace[3].find("masker: PRIMASK cleared"), std::string::npos);
    EXPECT_NE(s.trace[4].find("ISR5: urgent irq 2"), std::string::npos);
}

TEST_F(Kernel, EventGroupWaitForAllClearsOnExitAndIsrSetGoesThroughTheTimerTask) {
    static StaticEventGroup_t gb;
    static EventGroupHandle_t g;
    s.run([&] {
        g = xEventGroupCreateStatic(&gb);
        s.interrupt_at(3 * sim::kCyclesPerMs + 100, 9, 6, [] {
            BaseType_t woken = pdFALSE;
            xEventGroupSetBitsFromISR(g, 0x2, &woken);
            current_scenario().note("isr sets 0x2, bits now " + std::to_string(xEventGroupGetBitsFromISR(g)));
            portYIELD_FROM_ISR(woken);
        });
        s.spawn("waiter", 5, [&] {
            const EventBits_t bits = xEventGroupWaitBits(g, 0x3, pdTRUE, pdTRUE, portMAX_DELAY);
            note("woke with " + std::to_string(bits) + ", left " + std::to_string(xEventGroupGetBits(g)));
        });
        s.spawn("setter", 3, [&] {
            xEventGroupSetBits(g, 0x1 | 0x4);
            note("set 0x5");
        });
    });
    EXPECT_EQ(s.trace, (Trace{"0 setter: set 0x5", "3 ISR9: isr sets 0x2, bits now 5", "3 waiter: woke with 7, left 4"}));
}

TEST_F(Kernel, DelayUntilKeepsAFixedPeriod) {
    s.run([&] {
        s.spawn("periodic", 2, [&] {
            TickType_t last = xTaskGetTickCount();
            for (int i = 0; i < 3; ++i) {
                busy_us(1500);  // work shorter than the period does not shift it
                vTaskDelayUntil(&last, 5);
                note("cycle");
            }
        });
    });
    EXPECT_EQ(s.trace, (Trace{"5 periodic: cycle", "10 periodic: cycle", "15 periodic: cycle"}));
}

TEST_F(Kernel, SuspendResumeDeleteAndTaskQueries) {
    static TaskHandle_t worker;
    s.run([&] {
        worker = s.spawn("worker", 3, [&] {
            for (;;) {
                note("works");
                vTaskDelay(2);
            }
        });
        s.spawn("boss", 4, [&] {
            EXPECT_STREQ(pcTaskGetName(nullptr), "boss");
            EXPECT_EQ(eTaskGetState(worker), eReady);
            EXPECT_EQ(xTaskGetHandle("worker"), worker);
            EXPECT_EQ(xTaskGetHandle("boss"), xTaskGetCurrentTaskHandle());
            EXPECT_EQ(xTaskGetHandle("work"), nullptr);
            vTaskDelay(1);
            EXPECT_EQ(eTaskGetState(worker), eBlocked);
            EXPECT_EQ(xTaskGetHandle("worker"), worker);
            vTaskSuspend(worker);
            EXPECT_EQ(eTaskGetState(worker), eSuspended);
            EXPECT_EQ(xTaskGetHandle("worker"), worker);
            vTaskDelay(5);
            vTaskResume(worker);
            vTaskDelay(1);
            vTaskPrioritySet(worker, 6);
            EXPECT_EQ(uxTaskPriorityGet(worker), 6u);
            vTaskDelete(worker);
            EXPECT_EQ(eTaskGetState(worker), eDeleted);
            EXPECT_EQ(xTaskGetHandle("worker"), nullptr);
            vTaskSetThreadLocalStoragePointer(nullptr, 1, &worker);
            EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 1), &worker);
            EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 0), nullptr);
            EXPECT_LE(uxTaskGetStackHighWaterMark(nullptr), Scenario::kStackWords);
            EXPECT_STREQ(pcTaskGetName(xTaskGetIdleTaskHandle()), "(-_-)");
            EXPECT_EQ(uxTaskPriorityGet(xTimerGetTimerDaemonTaskHandle()), 2u);
            note("done");
        });
    });
    EXPECT_EQ(s.trace, (Trace{"0 worker: works", "6 worker: works", "7 boss: done"}));
}

TEST_F(Kernel, SchedulerSuspensionHoldsBackSwitchesAndTicks) {
    s.run([&] {
        s.spawn("low", 1, [&] {
            vTaskSuspendAll();
            EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED);
            busy_us(3500);  // the high task's wake-up at tick 1 waits for the resume
            note("resumes all");
            xTaskResumeAll();
            note("after resume");
        });
        s.spawn("high", 3, [&] {
            vTaskDelay(1);
            note("ran");
        });
    });
    EXPECT_EQ(s.trace, (Trace{"0 low: resumes all", "3 high: ran", "3 low: after resume"}));
}

// Tickless idle steps the tick count over the ticks it slept. A step that ends exactly on a
// delayed task's wake time must still wake it then, not a tick later.
TEST_F(Kernel, TickStepOntoAWakeTimeWakesTheTaskAtOnce) {
    s.run([&] {
        s.spawn("high", 3, [&] {
            vTaskDelay(5);
            note("ran at tick " + std::to_string(xTaskGetTickCount()));
        });
        s.spawn("low", 1, [&] {
            vTaskSuspendAll();
            vTaskStepTick(5);
            xTaskResumeAll();
            note("after resume");
            busy_us(2000);  // keeps the idle task out: a late wake shows at the next tick
        });
    });
    EXPECT_EQ(s.trace, (Trace{"5 high: ran at tick 5", "5 low: after resume"}));
}

TEST_F(Kernel, SameScenarioGivesTheSameTraceToTheCycle) {
    static StaticQueue_t qb;
    static uint8_t qs[8];
    static QueueHandle_t q;
    auto scenario = [&] {
        q = xQueueCreateStatic(8, 1, qs, &qb);
        s.interrupt_at(1234567, 2, 6, [] {
            uint8_t v = 99;
            BaseType_t woken = pdFALSE;
            xQueueSendFromISR(q, &v, &woken);
            portYIELD_FROM_ISR(woken);
        });
        for (int t = 0; t < 3; ++t) {
            s.spawn("p", 2 + t % 2, [&, t] {
                for (uint8_t i = 0; i < 5; ++i) {
                    busy_us(300 + 70 * t);
                    xQueueSend(q, &i, 3);
                    vTaskDelay(t);
                }
            });
        }
        s.spawn("c", 4, [&] {
            uint8_t v;
            while (xQueueReceive(q, &v, 20) == pdPASS) s.note_exact("got " + std::to_string(v));
        });
    };
    s.run(scenario);
    const Trace first = s.trace;
    s.run(scenario);
    ASSERT_GT(first.size(), 10u);
    EXPECT_EQ(first, s.trace);
}

TEST_F(Kernel, LongSleepJumpsOverIdleTime) {
    auto r = s.run([&] {
        s.spawn("sleeper", 2, [&] {
            vTaskDelay(30000);
            note("awake");
        });
    }, 60'000);
    EXPECT_EQ(s.trace, (Trace{"30000 sleeper: awake"}));
    EXPECT_EQ(r.outcome, Outcome::DeadEnd);
    // The tick interrupt was not taken 30000 times: idle time was skipped in one step.
    EXPECT_LT(r.interrupts_taken, 20u);
}

TEST_F(Kernel, EveryTaskBlockedForeverIsADeadEnd) {
    static StaticSemaphore_t sb;
    auto r = s.run([&] {
        s.spawn("stuck", 2, [&] { xSemaphoreTake(xSemaphoreCreateBinaryStatic(&sb), portMAX_DELAY); });
    });
    EXPECT_EQ(r.outcome, Outcome::DeadEnd);
    EXPECT_LT(r.device_ms(), 1.0);  // found at once, not at the time limit
}

TEST_F(Kernel, FailedKernelAssertionHaltsWithItsText) {
    s.expect_crash = true;
    auto r = s.run([&] {
        s.spawn("culprit", 2, [] { xQueueSend(nullptr, nullptr, 0); });
    });
    EXPECT_EQ(r.outcome, Outcome::Crash);
    EXPECT_EQ(r.message, "FreeRTOS Assert");
    EXPECT_EQ(r.context, "culprit");
}

TEST_F(Kernel, EachRunStartsFromAResetDevice) {
    auto count_after_setup = [&] {
        UBaseType_t tasks = 0;
        s.run([&] {
            s.spawn("one", 1, [] {});
            tasks = uxTaskGetNumberOfTasks();
        }, 1);
        return tasks;
    };
    EXPECT_EQ(count_after_setup(), 1u);
    EXPECT_EQ(count_after_setup(), 1u);  // the kernel's statics were reset
}

}  // namespace
