// Threads, the reaper, records, thread flags, delays and critical sections.
#include "kora/core/thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "kora/core/check.h"
#include "kora/core/critical.h"
#include "kora/core/kernel.h"
#include "kora/core/memmgr_heap.h"
#include "kora/core/record.h"
#include "kora_hal/kora_hal_cortex.h"
#include "kora/core/asan.h"
#include "stm32u5/core_cm33.h"
#include "task.h"
#include "testing/runtime.h"

using sim::testing::Runtime;

namespace {

std::vector<std::string> g_events;

int32_t return_42(void*) { return 42; }
int32_t return_0(void*) { return 0; }

TEST(Thread, GoesThroughItsFourStatesAndTheReaperStopsIt) {
    g_events.clear();
    Runtime rt;
    auto r = rt.run([] {
        KoraThread* t = kora_thread_alloc_ex("Worker", 1024, return_42, nullptr);
        kora_thread_set_state_callback(t, [](KoraThread*, KoraThreadState state, void* context) {
            g_events.push_back(std::to_string(state) + " in " + pcTaskGetName(nullptr) + (context ? " ctx" : ""));
        });
        for (int run = 0; run < 2; ++run) {  // a stopped thread starts again with the same object
            kora_thread_start(t);
            EXPECT_TRUE(kora_thread_join(t));
            EXPECT_EQ(kora_thread_get_return_code(t), 42);
        }
        kora_thread_free(t);
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd);
    const std::vector<std::string> once = {"2 in Test", "3 in Worker", "1 in Worker", "0 in Reaper"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(g_events, twice);
}

TEST(Thread, AppidComesFromTheCreator) {
    Runtime rt;
    rt.run([] {
        // Test was created before the scheduler started.
        EXPECT_STREQ(kora_thread_get_appid(kora_thread_get_current_id()), "driver");
        KoraThread* child = kora_thread_alloc();
        EXPECT_STREQ(kora_thread_get_appid(nullptr), "system");
        kora_thread_set_appid(child, nullptr);
        kora_thread_set_stack_size(child, 2048);
        kora_thread_set_callback(child, [](void*) -> int32_t {
            KoraThread* grandchild = kora_thread_alloc();  // creator without an appid
            kora_thread_set_stack_size(grandchild, 1024);
            kora_thread_set_callback(grandchild, [](void*) -> int32_t {
                return std::string(kora_thread_get_appid(kora_thread_get_current_id())) == "unknown" ? 1 : 0;
            });
            kora_thread_start(grandchild);
            kora_thread_join(grandchild);
            const int32_t result = kora_thread_get_return_code(grandchild);
            kora_thread_free(grandchild);
            return result;
        });
        kora_thread_start(child);
        kora_thread_join(child);
        EXPECT_EQ(kora_thread_get_return_code(child), 1);
        kora_thread_free(child);
        EXPECT_EQ(kora_thread_get_current(), kora_thread_get_current_id());
    });
}

TEST(Thread, JoinOfANeverStartedThreadReturnsAtOnce) {
    Runtime rt;
    rt.run([] {
        KoraThread* t = kora_thread_alloc_ex("Idle", 1024, return_0, nullptr);
        const uint32_t before = kora_get_tick();
        EXPECT_TRUE(kora_thread_join(t));
        EXPECT_EQ(kora_get_tick(), before);
        kora_thread_free(t);
    });
}

TEST(Thread, MisuseCrashes) {
    struct Case {
        const char* what;
        std::function<void()> body;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"stack size 0", [] { kora_thread_set_stack_size(kora_thread_alloc(), 0); }, "kora_check failed"},
        {"stack size not a multiple of 4", [] { kora_thread_set_stack_size(kora_thread_alloc(), 1022); },
         "kora_check failed"},
        {"stack size above 262140", [] { kora_thread_set_stack_size(kora_thread_alloc(), 262144); },
         "kora_check failed"},
        {"priority above 31", [] { kora_thread_set_priority(kora_thread_alloc(), 32); }, "kora_check failed"},
        {"join itself", [] { kora_thread_join(kora_thread_get_current()); }, "kora_check failed"},
        {"setter while running", [] { kora_thread_set_name(kora_thread_get_current(), "x"); }, "kora_check failed"},
        {"service returns",
         [] {
             kora_thread_start(kora_thread_alloc_service("Svc", 1024, return_0, nullptr));
             kora_delay_ms(10);
         },
         "Service threads MUST NOT return"},
        {"join a service",
         [] { kora_thread_join(kora_thread_alloc_service("Svc", 1024, return_0, nullptr)); }, "kora_check failed"},
        {"suspended finished task resumed",
         [] {
             KoraThread* t = kora_thread_alloc_ex("Worker", 1024, return_0, nullptr);
             kora_thread_set_priority(t, 20);
             kora_thread_start(t);  // runs to its end and suspends before the reaper gets it
             vTaskResume(reinterpret_cast<TaskHandle_t>(t));
         },
         "You are doing it wrong"},
    };
    for (const auto& c : cases) EXPECT_EQ(Runtime::crash_message(c.body), c.message) << c.what;
}

TEST(Thread, LimitsThatAreAccepted) {
    Runtime rt;
    auto r = rt.run([] {
        KoraThread* t = kora_thread_alloc();
        kora_thread_set_stack_size(t, 262140);
        kora_thread_set_priority(t, 31);
        kora_thread_free(t);
        // A running thread may change its own signal callback.
        kora_thread_set_signal_callback(kora_thread_get_current(), nullptr, nullptr);
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd);
}

TEST(Record, OpenBeforeCreateBlocksUntilTheDataIsPublished) {
    static int data = 7;
    static uint32_t opened_at = 0;
    Runtime rt;
    rt.run([] {
        KoraThread* opener = kora_thread_alloc_ex("Opener", 1024, [](void*) -> int32_t {
            const int value = *static_cast<int*>(kora_record_open("storage"));
            opened_at = kora_get_tick();
            kora_record_close("storage");
            return value;
        }, nullptr);
        kora_thread_start(opener);
        kora_delay_ms(20);
        const uint32_t created_at = kora_get_tick();
        kora_record_create("storage", &data);
        kora_thread_join(opener);
        EXPECT_EQ(kora_thread_get_return_code(opener), 7);
        EXPECT_EQ(opened_at, created_at);
        EXPECT_EQ(kora_record_open("storage"), &data);  // already created: at once
    });
}

TEST(Record, MisuseCrashes) {
    static int data;
    EXPECT_EQ(Runtime::crash_message([] {
                  kora_record_create("gui", &data);
                  kora_record_create("gui", &data);
              }),
              "kora_check failed");
    EXPECT_EQ(Runtime::crash_message([] { kora_record_close("never"); }), "kora_check failed");
}

TEST(ThreadFlags, SetAndWaitFollowTheirOptionsAndErrorCodes) {
    Runtime rt;
    rt.run([] {
        const KoraThreadId self = kora_thread_get_current_id();
        EXPECT_EQ(kora_thread_flags_set(nullptr, 1), 0xFFFFFFFCu);
        EXPECT_EQ(kora_thread_flags_set(self, 0x80000000u), 0xFFFFFFFCu);
        EXPECT_EQ(kora_thread_flags_wait(0x80000000u, 0, 0), 0xFFFFFFFCu);
        EXPECT_EQ(kora_thread_flags_set(self, 0x5), 0x5u);
        EXPECT_EQ(kora_thread_flags_set(self, 0x2), 0x7u);
        EXPECT_EQ(kora_thread_flags_wait(0x3, KoraThreadFlagsWaitAll, 0), 0x7u);  // clears 0x3
        EXPECT_EQ(kora_thread_flags_set(self, 0x8), 0xCu);
        EXPECT_EQ(kora_thread_flags_wait(0x4, KoraThreadFlagsNoClear, 0), 0xCu);
        // A wait consumes the notification: without a new set, a zero-timeout wait finds none
        // even though bit 0x4 is still set.
        EXPECT_EQ(kora_thread_flags_wait(0x4, KoraThreadFlagsWaitAny, 0), 0xFFFFFFFDu);
        const uint32_t start = kora_get_tick();
        EXPECT_EQ(kora_thread_flags_wait(0x8, KoraThreadFlagsWaitAny, 25), 0xFFFFFFFEu);
        EXPECT_EQ(kora_get_tick() - start, 25u);
        // Wait-all collects bits that arrive separately.
        KoraThread* helper = kora_thread_alloc_ex("Helper", 1024, [](void* target) -> int32_t {
            kora_thread_flags_set(target, 0x10);
            kora_delay_ms(3);
            kora_thread_flags_set(target, 0x20);
            return 0;
        }, self);
        kora_thread_start(helper);
        EXPECT_EQ(kora_thread_flags_wait(0x30, KoraThreadFlagsWaitAll, 100) & 0x30, 0x30u);
        kora_thread_join(helper);
    });
}

TEST(Kernel, DelaysAndTheirEdges) {
    Runtime rt;
    rt.run([] {
        uint32_t start = kora_get_tick();
        kora_delay_ms(1);
        EXPECT_EQ(kora_get_tick() - start, 2u);  // at least a full millisecond
        start = kora_get_tick();
        kora_delay_ms(0);
        EXPECT_EQ(kora_get_tick(), start);
        kora_delay_tick(3);
        EXPECT_EQ(kora_get_tick() - start, 3u);
        EXPECT_EQ(kora_ms_to_ticks(1234), 1234u);
    });
    // Before the scheduler starts, a delay busy-waits on the cycle counter.
    sim::Simulation s;
    auto r = s.run([] {
        kora_hal_cortex_init_early();
        kora_delay_ms(3);
    });
    EXPECT_GE(r.cycles, 3 * sim::kCyclesPerMs);
    EXPECT_LT(r.cycles, 3 * sim::kCyclesPerMs + 1000);
}

TEST(Critical, SectionsNestAndUseTheMaskThatFitsTheContext) {
    Runtime rt;
    rt.run([] {
        {
            KoraCriticalSection outer;
            EXPECT_NE(__get_BASEPRI(), 0u);
            { KoraCriticalSection inner; }
            EXPECT_NE(__get_BASEPRI(), 0u);  // still inside the outer one
        }
        EXPECT_EQ(__get_BASEPRI(), 0u);
        __disable_irq();  // masked: takes the interrupt path and keeps PRIMASK as it was
        {
            const __KoraCriticalInfo info = __kora_critical_enter();
            EXPECT_TRUE(info.from_isr);
            __kora_critical_exit(info);
        }
        EXPECT_EQ(__get_PRIMASK(), 1u);
        __enable_irq();
    });
    sim::Simulation s;
    s.run([] {
        const __KoraCriticalInfo info = __kora_critical_enter();  // before the scheduler
        EXPECT_FALSE(info.kernel_running);
        EXPECT_EQ(__get_PRIMASK(), 1u);
        {
            KoraCriticalSection inner;
        }
        EXPECT_EQ(__get_PRIMASK(), 1u);  // the inner exit leaves the outer section masked
        __kora_critical_exit(info);
        EXPECT_EQ(__get_PRIMASK(), 0u);
    });
}

// A blocking call where nothing could ever switch away ends in a crash that says why, instead of
// a task that runs on with a half-made wait.
TEST(Critical, BlockingInsideACriticalSectionOrMaskedCrashes) {
    const std::function<void()> bodies[] = {
        [] {
            KoraCriticalSection section;
            vTaskDelay(5);
        },
        [] {
            __disable_irq();
            vTaskDelay(5);
        },
        [] {
            KoraCriticalSection section;
            ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
        },
    };
    for (const auto& body : bodies) {
        EXPECT_EQ(Runtime::crash_message(body), "blocking call with interrupts masked or in a critical section");
    }
}

TEST(Critical, ASpinWithoutDeviceTimeIsALivelock) {
    Runtime rt;
    const sim::RunResult r = rt.run([] {
        KoraCriticalSection section;
        for (;;) (void)__get_PRIMASK();
    });
    EXPECT_EQ(r.outcome, sim::Outcome::Livelock);
    EXPECT_EQ(r.context, "Test");
}

TEST(Thread, JoinReturnsOnlyAfterTheStoppedCallbackReturned) {
    static bool callback_done;
    callback_done = false;
    Runtime rt;
    rt.run([] {
        KoraThread* t = kora_thread_alloc_ex("Worker", 1024, return_0, nullptr);
        kora_thread_set_state_callback(t, [](KoraThread*, KoraThreadState state, void*) {
            if (state != KoraThreadStateStopped) return;
            kora_delay_ms(10);  // the owner must not free the thread meanwhile
            callback_done = true;
        });
        kora_thread_start(t);
        kora_thread_join(t);
        EXPECT_TRUE(callback_done);
        kora_thread_free(t);
    });
}

// Freeing a thread from its own Stopped callback is allowed: it is stopped there. The reaper must
// not touch the thread after that callback. To see a late write without the sanitizer, the
// callback hands the freed block to "someone else" (fills it as a new owner would) and the test
// checks that the fill survives the reaper; under AddressSanitizer the freed block is poisoned
// and the late write itself is reported.
namespace self_freeing {
uint8_t* block;
size_t block_size;
bool done;

// Byte by byte through a volatile pointer: a memset would go through the sanitizer's own checks.
KORA_NO_SANITIZE_ADDRESS void fill(uint8_t value) {
    volatile uint8_t* bytes = block;
    for (size_t i = 0; i < block_size; ++i) bytes[i] = value;
}
KORA_NO_SANITIZE_ADDRESS size_t count_changed(uint8_t value) {
    size_t changed = 0;
    for (size_t i = 0; i < block_size; ++i) changed += block[i] != value;
    return changed;
}
}  // namespace self_freeing

TEST(Thread, AStoppedCallbackMayFreeItsOwnThread) {
    using namespace self_freeing;
    done = false;
    Runtime rt;
    rt.run([] {
        KoraThread* t = kora_thread_alloc_ex("Worker", 1024, return_0, nullptr);
        kora_thread_set_state_callback(t, [](KoraThread* thread, KoraThreadState state, void*) {
            if (state != KoraThreadStateStopped) return;
            block = reinterpret_cast<uint8_t*>(thread);
            block_size = memmgr_heap_usable_size(thread);
            kora_thread_free(thread);
            fill(0xA5);
            done = true;
        });
        kora_thread_start(t);
        while (!done) kora_delay_ms(1);
        kora_delay_ms(5);
        EXPECT_EQ(count_changed(0xA5), 0u) << "the reaper wrote into the freed thread";
        fill(0);  // freed memory reads as zero again
    });
}

}  // namespace
