// The synchronisation objects' status rules, publish/subscribe order and timers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "kora/core/event_flag.h"
#include "task.h"
#include "kora/core/kernel.h"
#include "kora/core/message_queue.h"
#include "kora/core/mutex.h"
#include "kora/core/pubsub.h"
#include "kora/core/semaphore.h"
#include "kora/core/stream_buffer.h"
#include "kora/core/thread.h"
#include "kora/core/timer.h"
#include "stm32u5/core_cm33.h"
#include "testing/runtime.h"

using sim::testing::Runtime;

namespace {

// Runs `body` as a device interrupt right now (it preempts the calling thread).
void in_interrupt(std::function<void()> body) { sim::testing::interrupt_at(0, 7, std::move(body)); }

TEST(MessageQueue, StatusRules) {
    Runtime rt;
    rt.run([] {
        KoraMessageQueue* q = kora_message_queue_alloc(2, sizeof(uint32_t));
        const uint32_t a = 1, b = 2, c = 3;
        EXPECT_EQ(kora_message_queue_put(q, &a, 0), KoraStatusOk);
        EXPECT_EQ(kora_message_queue_put(q, &b, 0), KoraStatusOk);
        EXPECT_EQ(kora_message_queue_get_space(q), 0u);
        EXPECT_EQ(kora_message_queue_put(q, &c, 0), KoraStatusErrorResource);
        const uint32_t start = kora_get_tick();
        EXPECT_EQ(kora_message_queue_put(q, &c, 10), KoraStatusErrorTimeout);
        EXPECT_EQ(kora_get_tick() - start, 10u);
        EXPECT_EQ(kora_message_queue_put(q, nullptr, 0), KoraStatusErrorParameter);
        in_interrupt([q] {
            uint32_t v = 9;
            EXPECT_EQ(kora_message_queue_put(q, &v, 5), KoraStatusErrorParameter);  // no waiting here
            EXPECT_EQ(kora_message_queue_put(q, &v, 0), KoraStatusErrorResource);   // full
            EXPECT_EQ(kora_message_queue_get(q, &v, 0), KoraStatusOk);
            EXPECT_EQ(v, 1u);
            EXPECT_EQ(kora_message_queue_get_space(q), 1u);
        });
        uint32_t v = 0;
        EXPECT_EQ(kora_message_queue_get(q, &v, 0), KoraStatusOk);
        EXPECT_EQ(v, 2u);
        EXPECT_EQ(kora_message_queue_get(q, &v, 0), KoraStatusErrorResource);
        EXPECT_EQ(kora_message_queue_get_count(q), 0u);
        kora_message_queue_free(q);
    });
    EXPECT_EQ(Runtime::crash_message([] { kora_message_queue_alloc(0, 4); }), "kora_check failed");
}

TEST(Mutex, StatusRulesAndRecursion) {
    Runtime rt;
    rt.run([] {
        static KoraMutex* m;
        m = kora_mutex_alloc(KoraMutexTypeRecursive);
        EXPECT_EQ(kora_mutex_acquire(m, 0), KoraStatusOk);
        EXPECT_EQ(kora_mutex_acquire(m, 0), KoraStatusOk);
        EXPECT_EQ(kora_mutex_get_owner(m), kora_thread_get_current_id());
        in_interrupt([] {
            EXPECT_EQ(kora_mutex_acquire(m, 0), KoraStatusErrorISR);
            EXPECT_EQ(kora_mutex_release(m), KoraStatusErrorISR);
            EXPECT_EQ(kora_mutex_get_owner(m), kora_thread_get_current_id());  // works in a handler
        });
        static uint32_t got_it_at;
        KoraThread* other = kora_thread_alloc_ex("Other", 1024, [](void*) -> int32_t {
            EXPECT_EQ(kora_mutex_release(m), KoraStatusErrorResource);  // not the holder
            EXPECT_EQ(kora_mutex_acquire(m, 0), KoraStatusErrorResource);
            EXPECT_EQ(kora_mutex_acquire(m, KoraWaitForever), KoraStatusOk);
            got_it_at = kora_get_tick();
            return kora_mutex_release(m);
        }, nullptr);
        kora_thread_start(other);
        kora_delay_ms(4);
        kora_mutex_release(m);  // still held once
        kora_delay_ms(4);
        const uint32_t released_at = kora_get_tick();
        kora_mutex_release(m);
        kora_thread_join(other);
        EXPECT_EQ(got_it_at, released_at);
        kora_thread_free(other);
        kora_mutex_free(m);
    });
    EXPECT_EQ(Runtime::crash_message([] { kora_mutex_alloc(KoraMutexType(2)); }), "Fatal Error");
}

TEST(Semaphore, StatusRules) {
    Runtime rt;
    rt.run([] {
        static KoraSemaphore* binary;
        binary = kora_semaphore_alloc(1, 1);
        EXPECT_EQ(kora_semaphore_get_count(binary), 1u);
        EXPECT_EQ(kora_semaphore_release(binary), KoraStatusErrorResource);  // already at max
        EXPECT_EQ(kora_semaphore_acquire(binary, 0), KoraStatusOk);
        EXPECT_EQ(kora_semaphore_acquire(binary, 0), KoraStatusErrorResource);
        EXPECT_EQ(kora_semaphore_acquire(binary, 3), KoraStatusErrorTimeout);
        in_interrupt([] {
            EXPECT_EQ(kora_semaphore_acquire(binary, 1), KoraStatusErrorParameter);
            EXPECT_EQ(kora_semaphore_release(binary), KoraStatusOk);
            EXPECT_EQ(kora_semaphore_acquire(binary, 0), KoraStatusOk);
            EXPECT_EQ(kora_semaphore_acquire(binary, 0), KoraStatusErrorResource);
        });
        KoraSemaphore* counting = kora_semaphore_alloc(5, 2);
        EXPECT_EQ(kora_semaphore_get_count(counting), 2u);
        EXPECT_EQ(kora_semaphore_get_space(counting), 3u);
        kora_semaphore_free(counting);
        kora_semaphore_free(binary);
    });
    EXPECT_EQ(Runtime::crash_message([] { kora_semaphore_alloc(1, 2); }), "kora_check failed");
    EXPECT_EQ(Runtime::crash_message([] { kora_semaphore_alloc(0, 0); }), "kora_check failed");
}

TEST(EventFlag, WaitOptionsAndErrorValues) {
    Runtime rt;
    rt.run([] {
        static KoraEventFlag* flag;
        flag = kora_event_flag_alloc();
        EXPECT_EQ(kora_event_flag_set(flag, 0x1), 0x1u);
        EXPECT_EQ(kora_event_flag_wait(flag, 0x3, KoraFlagWaitAll, 0), 0xFFFFFFFDu);
        EXPECT_EQ(kora_event_flag_get(flag), 0x1u);  // a failed wait clears nothing
        EXPECT_EQ(kora_event_flag_wait(flag, 0x3, KoraFlagWaitAll, 5), 0xFFFFFFFEu);
        EXPECT_EQ(kora_event_flag_wait(flag, 0x3, KoraFlagWaitAny | KoraFlagNoClear, 0), 0x1u);
        EXPECT_EQ(kora_event_flag_wait(flag, 0x1, KoraFlagWaitAny, 0), 0x1u);
        EXPECT_EQ(kora_event_flag_get(flag), 0x0u);
        EXPECT_EQ(kora_event_flag_set(flag, 0x6), 0x6u);
        EXPECT_EQ(kora_event_flag_clear(flag, 0x2), 0x6u);  // the bits before clearing
        // From a handler the set goes through the timer service task.
        in_interrupt([] { EXPECT_EQ(kora_event_flag_set(flag, 0x10), 0x10u); });
        EXPECT_EQ(kora_event_flag_wait(flag, 0x10, KoraFlagWaitAny, 10), 0x14u);
        kora_event_flag_free(flag);
        // The api lock: one-shot completion, released by the serving thread.
        static KoraApiLock lock;
        lock = kora_api_lock_alloc();
        KoraThread* server = kora_thread_alloc_ex("Server", 1024, [](void*) -> int32_t {
            kora_delay_ms(7);
            kora_api_lock_release(lock);
            return 0;
        }, nullptr);
        kora_thread_start(server);
        const uint32_t start = kora_get_tick();
        kora_api_lock_wait_and_free(lock);
        EXPECT_EQ(kora_get_tick() - start, 8u);
        kora_thread_join(server);
        kora_thread_free(server);
    });
    EXPECT_EQ(Runtime::crash_message([] { kora_event_flag_set(kora_event_flag_alloc(), 0x1000000); }),
              "kora_check failed");
}

TEST(StreamBuffer, HoldsItsSizeAndSendsFromHandlers) {
    Runtime rt;
    rt.run([] {
        static KoraStreamBuffer* buffer;
        buffer = kora_stream_buffer_alloc(64, 8);
        uint8_t data[80] = {};
        EXPECT_EQ(kora_stream_buffer_send(buffer, data, sizeof data, 0), 64u);
        EXPECT_EQ(kora_stream_buffer_receive(buffer, data, 10, 0), 10u);
        EXPECT_EQ(kora_stream_buffer_bytes_available(buffer), 54u);
        in_interrupt([] {
            uint8_t more[20] = {};
            EXPECT_EQ(kora_stream_buffer_send(buffer, more, sizeof more, 0), 10u);
        });
        EXPECT_EQ(kora_stream_buffer_bytes_available(buffer), 64u);
        // More than the buffer can ever hold: what room allows, never a wait for the impossible.
        EXPECT_EQ(kora_stream_buffer_receive(buffer, data, 64, 0), 64u);
        EXPECT_EQ(kora_stream_buffer_send(buffer, data, sizeof data, KoraWaitForever), 64u);
        kora_stream_buffer_free(buffer);
    });
    EXPECT_EQ(Runtime::crash_message([] { kora_stream_buffer_alloc(0, 1); }), "kora_check failed");
}

std::vector<std::string> g_calls;

TEST(PubSub, MostRecentSubscriberFirstAndUnsubscribeTwiceCrashes) {
    g_calls.clear();
    Runtime rt;
    rt.run([] {
        KoraPubSub* pubsub = kora_pubsub_alloc();
        auto record = [](const void* message, void* context) {
            g_calls.push_back(std::string(static_cast<const char*>(context)) + ":" + static_cast<const char*>(message));
        };
        KoraPubSubSubscription* a = kora_pubsub_subscribe(pubsub, record, const_cast<char*>("A"));
        KoraPubSubSubscription* b = kora_pubsub_subscribe(pubsub, record, const_cast<char*>("B"));
        kora_pubsub_publish(pubsub, "one");
        kora_pubsub_unsubscribe(pubsub, b);
        kora_pubsub_publish(pubsub, "two");
        kora_pubsub_unsubscribe(pubsub, a);
        kora_pubsub_free(pubsub);
    });
    EXPECT_EQ(g_calls, (std::vector<std::string>{"B:one", "A:one", "A:two"}));
    EXPECT_EQ(Runtime::crash_message([] {
                  KoraPubSub* pubsub = kora_pubsub_alloc();
                  KoraPubSubSubscription* s = kora_pubsub_subscribe(pubsub, [](const void*, void*) {}, nullptr);
                  kora_pubsub_unsubscribe(pubsub, s);
                  kora_pubsub_unsubscribe(pubsub, s);
              }),
              "kora_check failed");
}

TEST(Timer, RunsOnTheServiceTaskAndRestartsFromTheStartCall) {
    g_calls.clear();
    Runtime rt;
    rt.run([] {
        auto record = [](void* context) {
            g_calls.push_back(std::to_string(kora_get_tick()) + " " + pcTaskGetName(nullptr) + " " +
                              static_cast<const char*>(context));
        };
        KoraTimer* periodic = kora_timer_alloc(record, KoraTimerTypePeriodic, const_cast<char*>("periodic"));
        KoraTimer* once = kora_timer_alloc(record, KoraTimerTypeOnce, const_cast<char*>("once"));
        EXPECT_EQ(kora_timer_start(periodic, 10), KoraStatusOk);
        EXPECT_EQ(kora_timer_start(once, 15), KoraStatusOk);
        kora_delay_ms(24);                 // tick 25
        kora_timer_start(periodic, 10);    // restarts: next at 35, not 30
        kora_delay_ms(14);                 // tick 40
        EXPECT_EQ(kora_timer_stop(periodic), KoraStatusOk);
        kora_delay_ms(30);
        EXPECT_FALSE(kora_timer_is_running(periodic));
        kora_timer_free(periodic);
        kora_timer_free(once);
    });
    EXPECT_EQ(g_calls, (std::vector<std::string>{"10 TimersSrv periodic", "15 TimersSrv once", "20 TimersSrv periodic",
                                                 "35 TimersSrv periodic"}));
    EXPECT_EQ(Runtime::crash_message([] { kora_timer_start(kora_timer_alloc([](void*) {}, KoraTimerTypeOnce, nullptr), 0xFFFFFFFF); }),
              "kora_check failed");
    EXPECT_EQ(Runtime::crash_message([] { kora_timer_start(kora_timer_alloc([](void*) {}, KoraTimerTypeOnce, nullptr), 0); }),
              "timer period of 0");
}

// The timer task runs at a low priority: a start made while it cannot run still counts from the
// call, not from when the task got to the command.
TEST(Timer, PeriodCountsFromTheStartCall) {
    g_calls.clear();
    Runtime rt;
    rt.run([] {
        KoraTimer* once = kora_timer_alloc(
            [](void*) { g_calls.push_back(std::to_string(kora_get_tick())); }, KoraTimerTypeOnce, nullptr);
        const uint32_t start = kora_get_tick();
        kora_timer_start(once, 10);
        kora_delay_us(5000);  // busy: the timer task does not run meanwhile
        kora_delay_ms(20);
        g_calls.push_back("started at " + std::to_string(start));
        kora_timer_free(once);
    });
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0], std::to_string(std::stoul(g_calls[1].substr(11)) + 10));
}

}  // namespace
