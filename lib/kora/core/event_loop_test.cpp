// The event loop on the simulated device, in virtual time.
#include "kora/core/event_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kora/core/kernel.h"
#include "kora/core/log.h"
#include "kora/core/message_queue.h"
#include "kora/core/semaphore.h"
#include "kora/core/stream_buffer.h"
#include "kora/core/thread.h"
#include "testing/runtime.h"

using sim::testing::interrupt_at;
using sim::testing::Runtime;
using Trace = std::vector<std::string>;

namespace {

Trace g_trace;
KoraEventLoop* g_loop;
uint32_t g_t0;

void note(const std::string& text) { g_trace.push_back(std::to_string(kora_get_tick() - g_t0) + " " + text); }

uint32_t take(KoraMessageQueue* q) {
    uint32_t v = 0;
    kora_message_queue_get(q, &v, 0);
    return v;
}

void put(KoraMessageQueue* q, uint32_t v) { kora_message_queue_put(q, &v, 0); }

// Runs `body` on the Test thread with a fresh loop in g_loop, then frees it.
Trace with_loop(std::function<void()> body) {
    g_trace.clear();
    Runtime rt;
    static std::function<void()>* current;
    current = &body;
    const auto r = rt.run([] {
        g_loop = kora_event_loop_alloc();
        g_t0 = kora_get_tick();
        (*current)();
        kora_event_loop_free(g_loop);
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    return g_trace;
}

TEST(EventLoop, QueueHoldingMessagesBeforeTheSubscriptionIsServedAtOnce) {
    auto trace = with_loop([] {
        static KoraMessageQueue* q = kora_message_queue_alloc(4, 4);
        put(q, 1);
        put(q, 2);
        kora_event_loop_subscribe_message_queue(g_loop, q, KoraEventLoopEventIn, [](void* object, void*) {
            note("got " + std::to_string(take(static_cast<KoraMessageQueue*>(object))));
            if (kora_message_queue_get_count(static_cast<KoraMessageQueue*>(object)) == 0) kora_event_loop_stop(g_loop);
        }, nullptr);
        kora_event_loop_run(g_loop);
        kora_event_loop_unsubscribe(g_loop, q);
    });
    EXPECT_EQ(trace, (Trace{"0 got 1", "0 got 2"}));
}

// What arrives together with the stop is served by the next run: a message put by the stopping
// callback, a timer it started.
TEST(EventLoop, WorkArrivingWithTheStopIsServedByTheNextRun) {
    auto trace = with_loop([] {
        static KoraMessageQueue* q = kora_message_queue_alloc(4, 4);
        static KoraEventLoopTimer* timer = kora_event_loop_timer_alloc(
            g_loop, [](void*) {
                note("timer");
                kora_event_loop_stop(g_loop);
            },
            KoraEventLoopTimerTypeOnce, nullptr);
        kora_event_loop_subscribe_message_queue(g_loop, q, KoraEventLoopEventIn, [](void* object, void*) {
            note("got " + std::to_string(take(static_cast<KoraMessageQueue*>(object))));
            kora_event_loop_stop(g_loop);
        }, nullptr);
        kora_event_loop_pending_callback(g_loop, [](void*) {
            put(q, 7);
            kora_event_loop_stop(g_loop);
        }, nullptr);
        kora_event_loop_run(g_loop);
        note("first run over");
        kora_event_loop_run(g_loop);  // serves the message that came with the stop
        kora_event_loop_pending_callback(g_loop, [](void*) {
            kora_event_loop_stop(g_loop);
            kora_event_loop_timer_start(timer, 5);
        }, nullptr);
        kora_event_loop_run(g_loop);
        note("third run over");
        kora_event_loop_run(g_loop);  // the timer started by the stopping callback
        kora_event_loop_timer_free(timer);
        kora_event_loop_unsubscribe(g_loop, q);
    });
    EXPECT_EQ(trace, (Trace{"0 first run over", "0 got 7", "0 third run over", "5 timer"}));
}

TEST(EventLoop, TwoReadyQueuesAreServedInTurn) {
    auto trace = with_loop([] {
        static KoraMessageQueue* a = kora_message_queue_alloc(4, 4);
        static KoraMessageQueue* b = kora_message_queue_alloc(4, 4);
        for (uint32_t i = 1; i <= 3; ++i) {
            put(a, i);
            put(b, 10 + i);
        }
        auto serve = [](void* object, void*) {
            note(std::to_string(take(static_cast<KoraMessageQueue*>(object))));
            if (kora_message_queue_get_count(a) + kora_message_queue_get_count(b) == 0) kora_event_loop_stop(g_loop);
        };
        kora_event_loop_subscribe_message_queue(g_loop, a, KoraEventLoopEventIn, serve, nullptr);
        kora_event_loop_subscribe_message_queue(g_loop, b, KoraEventLoopEventIn, serve, nullptr);
        kora_event_loop_run(g_loop);
        kora_event_loop_unsubscribe(g_loop, a);
        kora_event_loop_unsubscribe(g_loop, b);
    });
    EXPECT_EQ(trace, (Trace{"0 1", "0 11", "0 2", "0 12", "0 3", "0 13"}));
}

int32_t burst_producer(void* queue) {
    for (int burst = 0; burst < 2; ++burst) {
        kora_delay_tick(5);
        for (uint32_t i = 0; i < 3; ++i) put(static_cast<KoraMessageQueue*>(queue), i);
    }
    kora_delay_tick(5);
    kora_event_loop_stop(g_loop);
    return 0;
}

TEST(EventLoop, LevelTriggeredCallbackThatDrainsIsCalledOncePerBurst) {
    auto trace = with_loop([] {
        static KoraMessageQueue* q = kora_message_queue_alloc(8, 4);
        kora_event_loop_subscribe_message_queue(g_loop, q, KoraEventLoopEventIn, [](void* object, void*) {
            int n = 0;
            while (kora_message_queue_get_count(static_cast<KoraMessageQueue*>(object)) > 0) {
                take(static_cast<KoraMessageQueue*>(object));
                ++n;
            }
            note("drained " + std::to_string(n));
        }, nullptr);
        KoraThread* producer = kora_thread_alloc_ex("Producer", 1024, burst_producer, q);
        kora_thread_set_priority(producer, KoraThreadPriorityHigh);  // each burst completes first
        kora_thread_start(producer);
        kora_event_loop_run(g_loop);
        kora_event_loop_unsubscribe(g_loop, q);
        kora_thread_join(producer);
        kora_thread_free(producer);
    });
    EXPECT_EQ(trace, (Trace{"5 drained 3", "10 drained 3"}));
}

TEST(EventLoop, EdgeTriggeredCallbackIgnoresTheLevel) {
    auto trace = with_loop([] {
        static KoraMessageQueue* q = kora_message_queue_alloc(8, 4);
        // Never consumes: a level-triggered callback would be called again and again.
        kora_event_loop_subscribe_message_queue(g_loop, q, KoraEventLoopEventIn | KoraEventLoopEventFlagEdge,
                                                [](void* object, void*) {
            note("edge, " + std::to_string(kora_message_queue_get_count(static_cast<KoraMessageQueue*>(object))));
        }, nullptr);
        KoraThread* producer = kora_thread_alloc_ex("Producer", 1024, burst_producer, q);
        kora_thread_set_priority(producer, KoraThreadPriorityLow);  // the loop sees every put
        kora_thread_start(producer);
        kora_event_loop_run(g_loop);
        kora_event_loop_unsubscribe(g_loop, q);
        kora_thread_join(producer);
        kora_thread_free(producer);
    });
    EXPECT_EQ(trace, (Trace{"5 edge, 1", "5 edge, 2", "5 edge, 3", "10 edge, 4", "10 edge, 5", "10 edge, 6"}));
}

TEST(EventLoop, UnsubscribingInsideCallbacks) {
    auto trace = with_loop([] {
        static KoraMessageQueue* a = kora_message_queue_alloc(4, 4);
        static KoraMessageQueue* b = kora_message_queue_alloc(4, 4);
        put(a, 1);
        put(b, 2);
        // a's callback removes itself and b, which was waiting: b is never called.
        kora_event_loop_subscribe_message_queue(g_loop, a, KoraEventLoopEventIn, [](void*, void*) {
            note("a");
            kora_event_loop_unsubscribe(g_loop, a);
            kora_event_loop_unsubscribe(g_loop, b);
            kora_event_loop_stop(g_loop);
        }, nullptr);
        kora_event_loop_subscribe_message_queue(g_loop, b, KoraEventLoopEventIn, [](void*, void*) { note("b"); },
                                                nullptr);
        kora_event_loop_run(g_loop);
        put(a, 3);  // nobody listens any more
        EXPECT_EQ(kora_message_queue_get_count(a), 2u);
    });
    EXPECT_EQ(trace, (Trace{"0 a"}));
}

TEST(EventLoop, OnceSubscriptionDeliversExactlyOneCallback) {
    auto trace = with_loop([] {
        static KoraSemaphore* s = kora_semaphore_alloc(5, 2);
        kora_event_loop_subscribe_semaphore(g_loop, s, KoraEventLoopEventIn | KoraEventLoopEventFlagOnce,
                                            [](void* object, void*) {
            kora_semaphore_acquire(static_cast<KoraSemaphore*>(object), 0);
            note("once");
        }, nullptr);
        kora_event_loop_tick_set(g_loop, 10, [](void*) { kora_event_loop_stop(g_loop); }, nullptr);
        kora_event_loop_run(g_loop);
        EXPECT_EQ(kora_semaphore_get_count(s), 1u);
        // Gone from the loop: subscribing again is allowed.
        kora_event_loop_subscribe_semaphore(g_loop, s, KoraEventLoopEventIn, [](void*, void*) {}, nullptr);
        kora_event_loop_unsubscribe(g_loop, s);
        kora_event_loop_tick_set(g_loop, 0, nullptr, nullptr);
    });
    EXPECT_EQ(trace, (Trace{"0 once"}));
}

// Notified, but what made the level true was taken before the loop came round: the one-shot
// subscription has delivered nothing yet, so it stays and serves the next message.
TEST(EventLoop, OnceSubscriptionWhoseLevelDroppedBeforeDispatchWaitsForTheNextMessage) {
    auto trace = with_loop([] {
        static KoraMessageQueue* q = kora_message_queue_alloc(4, 4);
        kora_event_loop_subscribe_message_queue(g_loop, q, KoraEventLoopEventIn | KoraEventLoopEventFlagOnce,
                                                [](void* object, void*) {
            note("once got " + std::to_string(take(static_cast<KoraMessageQueue*>(object))));
        }, nullptr);
        put(q, 1);  // notifies the subscription...
        take(q);    // ...and is gone again before the loop runs
        static KoraEventLoopTimer* later = kora_event_loop_timer_alloc(g_loop, [](void*) {
            put(q, 2);
            put(q, 3);
        }, KoraEventLoopTimerTypeOnce, nullptr);
        kora_event_loop_timer_start(later, 5);
        static KoraEventLoopTimer* stop = kora_event_loop_timer_alloc(g_loop, [](void*) {
            kora_event_loop_stop(g_loop);
        }, KoraEventLoopTimerTypeOnce, nullptr);
        kora_event_loop_timer_start(stop, 20);
        kora_event_loop_run(g_loop);
        EXPECT_EQ(kora_message_queue_get_count(q), 1u);
        // Gone once it has delivered: subscribing again is allowed.
        kora_event_loop_subscribe_message_queue(g_loop, q, KoraEventLoopEventIn, [](void*, void*) {}, nullptr);
        kora_event_loop_unsubscribe(g_loop, q);
        kora_event_loop_timer_free(later);
        kora_event_loop_timer_free(stop);
    });
    EXPECT_EQ(trace, (Trace{"5 once got 2"}));
}

TEST(EventLoop, PeriodicTimerKeepsItsPhaseAfterTheLoopWasBlocked) {
    auto trace = with_loop([] {
        static KoraEventLoopTimer* timer = kora_event_loop_timer_alloc(g_loop, [](void*) {
            note("tick");
            static int fired = 0;
            if (++fired == 3) kora_event_loop_stop(g_loop);
        }, KoraEventLoopTimerTypePeriodic, nullptr);
        kora_event_loop_timer_start(timer, 100);
        kora_event_loop_pending_callback(g_loop, [](void*) { kora_delay_tick(350); }, nullptr);
        kora_event_loop_run(g_loop);
        kora_event_loop_timer_free(timer);
    });
    EXPECT_EQ(trace, (Trace{"350 tick", "400 tick", "500 tick"}));
}

TEST(EventLoop, TickCatchesUpAfterTheLoopWasBlocked) {
    auto trace = with_loop([] {
        kora_event_loop_tick_set(g_loop, 1000, [](void*) {
            note("tick");
            static int fired = 0;
            if (++fired == 4) kora_event_loop_stop(g_loop);
        }, nullptr);
        kora_event_loop_pending_callback(g_loop, [](void*) { kora_delay_tick(3000); }, nullptr);
        kora_event_loop_run(g_loop);
    });
    EXPECT_EQ(trace, (Trace{"3000 tick", "3000 tick", "3000 tick", "4000 tick"}));
}

TEST(EventLoop, TimersDueTogetherFireInStartOrderOnePerIteration) {
    auto trace = with_loop([] {
        auto fire = [](void* name) { note(static_cast<const char*>(name)); };
        KoraEventLoopTimer* b = kora_event_loop_timer_alloc(g_loop, fire, KoraEventLoopTimerTypeOnce, (void*)"b");
        KoraEventLoopTimer* a = kora_event_loop_timer_alloc(g_loop, fire, KoraEventLoopTimerTypeOnce, (void*)"a");
        KoraEventLoopTimer* c = kora_event_loop_timer_alloc(g_loop, fire, KoraEventLoopTimerTypeOnce, (void*)"c");
        kora_event_loop_timer_start(a, 20);
        kora_event_loop_timer_start(b, 20);
        kora_event_loop_timer_start(c, 10);
        // Two starts before the loop runs collapse into the last one.
        kora_event_loop_timer_start(c, 30);
        kora_event_loop_tick_set(g_loop, 50, [](void*) { kora_event_loop_stop(g_loop); }, nullptr);
        kora_event_loop_run(g_loop);
        EXPECT_EQ(kora_event_loop_timer_get_interval(c), 30u);
        for (auto* t : {a, b, c}) kora_event_loop_timer_free(t);
    });
    EXPECT_EQ(trace, (Trace{"20 a", "20 b", "30 c"}));
}

TEST(EventLoop, PeriodicTimerWithIntervalZeroFiresOncePerTick) {
    auto trace = with_loop([] {
        static int fired = 0;
        KoraEventLoopTimer* t = kora_event_loop_timer_alloc(g_loop, [](void*) { ++fired; }, KoraEventLoopTimerTypePeriodic,
                                                            nullptr);
        kora_event_loop_timer_start(t, 0);
        kora_event_loop_tick_set(g_loop, 10, [](void*) {
            note("fired " + std::to_string(fired));
            kora_event_loop_stop(g_loop);
        }, nullptr);
        kora_event_loop_run(g_loop);
        kora_event_loop_timer_free(t);
    });
    EXPECT_EQ(trace, (Trace{"10 fired 10"}));
}

TEST(EventLoop, StopBeforeRunEndsTheFirstWait) {
    auto trace = with_loop([] {
        kora_event_loop_stop(g_loop);
        kora_event_loop_run(g_loop);
        note("returned");
    });
    EXPECT_EQ(trace, (Trace{"0 returned"}));
}

TEST(EventLoop, FreeingWithUnprocessedFlagsLogsThemAtDebug) {
    Runtime rt;
    rt.run([] {
        kora_log_set_level(KoraLogLevelDebug);
        KoraEventLoop* loop = kora_event_loop_alloc();
        kora_event_loop_stop(loop);
        kora_event_loop_free(loop);
    });
    EXPECT_NE(rt.log().find("[D][KoraEventLoop] \033[0mSome events were not processed: 0x2\r\n"), std::string::npos)
        << rt.log();
}

TEST(EventLoop, CustomEventsFromAnInterruptAreOredTogether) {
    auto trace = with_loop([] {
        interrupt_at(0, 3, [] { kora_event_loop_set_custom_event(g_loop, 0x1); });
        interrupt_at(0, 4, [] { kora_event_loop_set_custom_event(g_loop, 0x4); });
        kora_event_loop_set_custom_event_callback(g_loop, [](uint32_t events, void*) {
            note("custom " + std::to_string(events));
            kora_event_loop_stop(g_loop);
        }, nullptr);
        kora_event_loop_run(g_loop);
    });
    EXPECT_EQ(trace, (Trace{"0 custom 5"}));
}

TEST(EventLoop, StreamBufferRaisesInOnlyAtItsTriggerLevel) {
    auto trace = with_loop([] {
        static KoraStreamBuffer* buffer = kora_stream_buffer_alloc(64, 8);
        kora_event_loop_subscribe_stream_buffer(g_loop, buffer, KoraEventLoopEventIn | KoraEventLoopEventFlagEdge,
                                                [](void* object, void*) {
            note("in, " + std::to_string(kora_stream_buffer_bytes_available(static_cast<KoraStreamBuffer*>(object))));
            kora_event_loop_stop(g_loop);
        }, nullptr);
        KoraThread* writer = kora_thread_alloc_ex("Writer", 1024, [](void*) -> int32_t {
            const uint8_t four[4] = {};
            kora_stream_buffer_send(buffer, four, 4, 0);
            kora_delay_tick(5);
            kora_stream_buffer_send(buffer, four, 4, 0);
            return 0;
        }, nullptr);
        kora_thread_start(writer);
        kora_event_loop_run(g_loop);
        kora_event_loop_unsubscribe(g_loop, buffer);
        kora_thread_join(writer);
        kora_thread_free(writer);
    });
    EXPECT_EQ(trace, (Trace{"5 in, 8"}));
}

TEST(EventLoop, MisuseCrashes) {
    struct Case {
        const char* what;
        std::function<void()> body;
        const char* message;
    };
    static KoraEventLoop* loop;
    auto nothing = [](void*, void*) {};
    const std::vector<Case> cases = {
        {"null loop", [] { kora_event_loop_run(nullptr); }, "kora_check failed"},
        {"another thread",
         [] {
             loop = kora_event_loop_alloc();
             KoraThread* t = kora_thread_alloc_ex("Other", 1024, [](void*) -> int32_t {
                 kora_event_loop_tick_set(loop, 0, nullptr, nullptr);
                 return 0;
             }, nullptr);
             kora_thread_start(t);
             kora_thread_join(t);
         },
         "kora_check failed"},
        {"same object twice",
         [nothing] {
             loop = kora_event_loop_alloc();
             KoraMessageQueue* q = kora_message_queue_alloc(1, 4);
             kora_event_loop_subscribe_message_queue(loop, q, KoraEventLoopEventIn, nothing, nullptr);
             kora_event_loop_subscribe_message_queue(loop, q, KoraEventLoopEventOut, nothing, nullptr);
         },
         "kora_check failed"},
        {"same queue in two loops",
         [nothing] {
             KoraMessageQueue* q = kora_message_queue_alloc(1, 4);
             kora_event_loop_subscribe_message_queue(kora_event_loop_alloc(), q, KoraEventLoopEventIn, nothing, nullptr);
             kora_event_loop_subscribe_message_queue(kora_event_loop_alloc(), q, KoraEventLoopEventIn, nothing, nullptr);
         },
         "kora_check failed"},
        {"unsubscribe what is not subscribed",
         [] { kora_event_loop_unsubscribe(kora_event_loop_alloc(), kora_message_queue_alloc(1, 4)); },
         "kora_check failed"},
        {"tick with interval 0",
         [] { kora_event_loop_tick_set(kora_event_loop_alloc(), 0, [](void*) {}, nullptr); }, "kora_check failed"},
        {"timer type 2",
         [] { kora_event_loop_timer_alloc(kora_event_loop_alloc(), [](void*) {}, KoraEventLoopTimerType(2), nullptr); },
         "kora_check failed"},
        {"request after free",
         [] {
             KoraEventLoopTimer* t =
                 kora_event_loop_timer_alloc(kora_event_loop_alloc(), [](void*) {}, KoraEventLoopTimerTypeOnce, nullptr);
             kora_event_loop_timer_free(t);
             kora_event_loop_timer_start(t, 10);
         },
         "kora_check failed"},
        {"free with a timer",
         [] {
             loop = kora_event_loop_alloc();
             kora_event_loop_timer_start(kora_event_loop_timer_alloc(loop, [](void*) {}, KoraEventLoopTimerTypeOnce, nullptr), 10);
             kora_event_loop_free(loop);
         },
         "kora_check failed"},
        {"free with a waiting item",
         [nothing] {
             loop = kora_event_loop_alloc();
             KoraSemaphore* s = kora_semaphore_alloc(1, 1);
             kora_event_loop_subscribe_semaphore(loop, s, KoraEventLoopEventIn, nothing, nullptr);
             kora_event_loop_free(loop);
         },
         "kora_check failed"},
        {"free while running",
         [] {
             loop = kora_event_loop_alloc();
             kora_event_loop_pending_callback(loop, [](void*) { kora_event_loop_free(loop); }, nullptr);
             kora_event_loop_run(loop);
         },
         "kora_check failed"},
        {"freeing a watched object",
         [nothing] {
             KoraSemaphore* s = kora_semaphore_alloc(1, 0);
             kora_event_loop_subscribe_semaphore(kora_event_loop_alloc(), s, KoraEventLoopEventIn, nothing, nullptr);
             kora_semaphore_free(s);
         },
         "kora_check failed"},
        {"direction neither In nor Out",
         [nothing] {
             kora_event_loop_subscribe_semaphore(kora_event_loop_alloc(), kora_semaphore_alloc(1, 0),
                                                 KoraEventLoopEventFlagEdge, nothing, nullptr);
         },
         "Fatal Error"},
        {"link notify without a direction",
         [] {
             KoraEventLoopLink link{};
             kora_event_loop_link_notify(&link, 0);
         },
         "Fatal Error"},
        {"null link", [] { kora_event_loop_link_notify(nullptr, KoraEventLoopEventIn); }, "kora_assert failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(Runtime::crash_message(c.body), c.message) << c.what;
}

}  // namespace
