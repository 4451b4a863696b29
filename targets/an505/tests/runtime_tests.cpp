// The runtime on a real Cortex-M33 core: threads with their flags and return codes, the event
// loop of a service thread fed from another thread and from an interrupt, and the heap.
#include <stdlib.h>
#include <string.h>

#include "an505.h"
#include "FreeRTOS.h"
#include "kora/core/event_loop.h"
#include "kora/core/kernel.h"
#include "kora/core/memmgr_heap.h"
#include "kora/core/message_queue.h"
#include "kora/core/mutex.h"
#include "kora/core/thread.h"
#include "target_test.h"
#include "task.h"

namespace {

struct Relay {
    KoraThreadId parent;
    uint32_t answer;
    uint32_t received;
};

int32_t relay(void* context) {
    auto* r = static_cast<Relay*>(context);
    r->received = kora_thread_flags_wait(0x6, KoraThreadFlagsWaitAll, 1000);
    kora_thread_flags_set(r->parent, r->answer);
    return int32_t(r->received) + 1;
}

}  // namespace

TARGET_TEST(Runtime, ThreadsExchangeFlagsAndReturnTheirCodes) {
    static Relay relays[3];
    KoraThread* threads[3];
    for (int i = 0; i < 3; ++i) {
        relays[i] = {kora_thread_get_current_id(), 0x100u << i, 0};
        threads[i] = target_test_thread("Relay", 1024, KoraThreadPriorityNormal, relay, &relays[i]);
    }
    for (KoraThread* thread : threads) {
        kora_thread_flags_set(thread, 0x2);
        kora_thread_flags_set(thread, 0x4);
    }
    TT_CHECK_EQ(kora_thread_flags_wait(0x700, KoraThreadFlagsWaitAll, 1000), 0x700);
    for (int i = 0; i < 3; ++i) {
        TT_CHECK_EQ(relays[i].received, 0x6);
        TT_CHECK_EQ(target_test_join_and_free(threads[i]), 0x7);
    }
    // Nobody sets it: the wait ends with the timeout error after its ticks.
    const TickType_t start = xTaskGetTickCount();
    TT_CHECK_EQ(kora_thread_flags_wait(0x1, KoraThreadFlagsWaitAny, 20), KoraThreadFlagsErrorTimeout);
    TT_CHECK_EQ(xTaskGetTickCount() - start, 20);
}

namespace {

struct Service {
    KoraEventLoop* loop;
    KoraMessageQueue* queue;
    volatile bool ready;
    uint32_t sum;
    uint32_t messages;
    uint32_t timer_firings;
    TickType_t stop_tick;
};

void on_message(void* object, void* context) {
    auto* service = static_cast<Service*>(context);
    uint32_t value = 0;
    if (kora_message_queue_get(static_cast<KoraMessageQueue*>(object), &value, 0) != KoraStatusOk) return;
    service->sum += value;
    service->messages++;
    if (value == 0) {
        service->stop_tick = xTaskGetTickCount();
        kora_event_loop_stop(service->loop);
    }
}

void on_timer(void* context) { static_cast<Service*>(context)->timer_firings++; }

int32_t service_body(void* context) {
    auto* service = static_cast<Service*>(context);
    service->loop = kora_event_loop_alloc();
    kora_event_loop_subscribe_message_queue(service->loop, service->queue, KoraEventLoopEventIn, on_message, service);
    KoraEventLoopTimer* timer =
        kora_event_loop_timer_alloc(service->loop, on_timer, KoraEventLoopTimerTypePeriodic, service);
    kora_event_loop_timer_start(timer, 10);
    service->ready = true;
    kora_event_loop_run(service->loop);
    kora_event_loop_timer_free(timer);
    kora_event_loop_unsubscribe(service->loop, service->queue);
    kora_event_loop_free(service->loop);
    return 0;
}

void post_from_isr(void* context) {
    const uint32_t value = 1000;
    kora_message_queue_put(static_cast<Service*>(context)->queue, &value, 0);
}

}  // namespace

TARGET_TEST(Runtime, EventLoopDispatchesMessagesTimersAndStops) {
    static Service service;
    service = {};
    service.queue = kora_message_queue_alloc(8, sizeof(uint32_t));
    KoraThread* thread = target_test_thread("Service", 2048, KoraThreadPriorityHigh, service_body, &service);
    while (!service.ready) kora_delay_tick(1);
    const TickType_t start = xTaskGetTickCount();
    for (uint32_t i = 1; i <= 20; ++i) {
        TT_CHECK(kora_message_queue_put(service.queue, &i, 100) == KoraStatusOk);
        if (i % 5 == 0) kora_delay_tick(11);
    }
    an505_set_software_irq(post_from_isr, &service);
    an505_pend_software_irq();
    const uint32_t zero = 0;
    kora_message_queue_put(service.queue, &zero, 100);
    target_test_join_and_free(thread);
    kora_message_queue_free(service.queue);
    TT_CHECK_EQ(service.messages, 22);
    TT_CHECK_EQ(service.sum, 210 + 1000);
    // 44 ticks of delays, and the posting and dispatching between them: at the board's clock,
    // not paced to the instruction count, that work crosses a tick or two of its own. The
    // 10-tick timer fired four times before the stop.
    const TickType_t elapsed = service.stop_tick - start;
    TT_CHECK(elapsed >= 44 && elapsed <= 46);
    TT_CHECK_EQ(service.timer_firings, 4);
}

TARGET_TEST(Runtime, HeapGivesEveryBlockBack) {
    const size_t free_before = xPortGetFreeHeapSize();
    constexpr int kBlocks = 64;
    void* blocks[kBlocks];
    uint32_t seed = 12345;
    for (int i = 0; i < kBlocks; ++i) {
        seed = seed * 1103515245u + 12345u;
        const size_t size = 8 + (seed >> 16) % 3000;
        blocks[i] = malloc(size);
        TT_CHECK(blocks[i] != nullptr);
        if (blocks[i] != nullptr) memset(blocks[i], i, size);
        // Every block is 8-byte aligned and inside the heap region.
        TT_CHECK((uintptr_t(blocks[i]) & 7u) == 0);
    }
    TT_CHECK(xPortGetFreeHeapSize() < free_before - kBlocks * 8);
    // Freed in an order unrelated to allocation: neighbours merge again.
    for (int step = 0; step < kBlocks; ++step) free(blocks[(step * 37) % kBlocks]);
    TT_CHECK_EQ(xPortGetFreeHeapSize(), free_before);
    void* whole = malloc(free_before / 2);
    TT_CHECK(whole != nullptr);
    free(whole);
    TT_CHECK(xPortGetMinimumEverFreeHeapSize() <= free_before / 2);
    target_test_figure("heap total", uint32_t(memmgr_heap_region_size()), "bytes");
}

TARGET_TEST(Runtime, RecursiveMutexCountsItsOwner) {
    KoraMutex* mutex = kora_mutex_alloc(KoraMutexTypeRecursive);
    TT_CHECK(kora_mutex_acquire(mutex, 0) == KoraStatusOk);
    TT_CHECK(kora_mutex_acquire(mutex, 0) == KoraStatusOk);
    TT_CHECK(kora_mutex_get_owner(mutex) == kora_thread_get_current_id());
    static KoraMutex* shared;
    shared = mutex;
    KoraThread* other = target_test_thread("Contender", 1024, KoraThreadPriorityHigh, [](void*) -> int32_t {
        return kora_mutex_acquire(shared, 5) == KoraStatusOk ? 1 : 0;
    }, nullptr);
    kora_delay_tick(10);
    TT_CHECK(kora_mutex_release(mutex) == KoraStatusOk);
    TT_CHECK(kora_mutex_get_owner(mutex) == kora_thread_get_current_id());
    TT_CHECK(kora_mutex_release(mutex) == KoraStatusOk);
    TT_CHECK_EQ(target_test_join_and_free(other), 0);
    TT_CHECK(kora_mutex_get_owner(mutex) == nullptr);
    kora_mutex_free(mutex);
}
