#include "kora/core/event_loop.h"

#include <stddef.h>
#include <stdlib.h>

#include "FreeRTOS.h"
#include "kora/core/check.h"
#include "kora/core/critical.h"
#include "kora/core/kernel.h"
#include "kora/core/log.h"
#include "kora/core/thread.h"
#include "task.h"

namespace {
constexpr UBaseType_t kNotifyIndex = 2;
constexpr const char* kTag = "KoraEventLoop";

// Intrusive double link; a node whose links are both null is in no list.
struct Node {
    Node* next;
    Node* prev;
};

bool in_list(const Node* node) { return node->next != nullptr; }
void list_init(Node* head) { head->next = head->prev = head; }
bool list_empty(const Node* head) { return head->next == head; }
void link_before(Node* position, Node* node) {
    node->next = position;
    node->prev = position->prev;
    position->prev->next = node;
    position->prev = node;
}
void unlink(Node* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = nullptr;
}

template <typename T, Node T::*member>
T* owner_of(Node* node) {
    const auto offset = reinterpret_cast<size_t>(&(static_cast<T*>(nullptr)->*member));
    return reinterpret_cast<T*>(reinterpret_cast<char*>(node) - offset);
}

struct PendingItem {
    KoraEventLoopPendingCallback callback;
    void* context;
    PendingItem* next;
};

}  // namespace

struct KoraEventLoopItem {
    KoraEventLoop* owner;  // null once it is to be freed after its running callback
    KoraEventLoopEvent event;
    void* object;
    const KoraEventLoopContract* contract;
    KoraEventLoopEventCallback callback;
    void* callback_context;
    Node WaitingList;
    KoraEventLoopItem* tree_next;  // the loop's map, ordered by object address
};

struct KoraEventLoopTimer {
    KoraEventLoop* owner;
    KoraEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    uint32_t next_interval;
    Node TimerList;
    Node TimerQueue;
    KoraEventLoopTimerRequest request;
    bool active;
    bool periodic;
};

struct KoraEventLoop {
    TaskHandle_t thread_id;
    volatile KoraEventLoopState state;
    KoraEventLoopItem* volatile current_item;
    KoraEventLoopItem* tree;
    Node waiting_list;
    Node timer_list;
    Node timer_queue;
    PendingItem* pending_head;
    PendingItem* pending_tail;
    struct {
        uint32_t interval;
        uint32_t prev_time;
        KoraEventLoopTickCallback callback;
        void* callback_context;
    } tick;
    struct {
        uint32_t events;
        KoraEventLoopCustomEventCallback callback;
        void* context;
    } custom;
};

namespace {

void check_owner(const KoraEventLoop* loop) {
    kora_check(loop != nullptr);
    kora_check(loop->thread_id == xTaskGetCurrentTaskHandle());
}

void raise_flag(KoraEventLoop* loop, uint32_t flag) {
    if (kora_kernel_is_irq()) {
        BaseType_t woken = pdFALSE;
        xTaskNotifyIndexedFromISR(loop->thread_id, kNotifyIndex, flag, eSetBits, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskNotifyIndexed(loop->thread_id, kNotifyIndex, flag, eSetBits);
    }
}

// Elapsed-time bookkeeping shared by timers and the tick (32-bit wrapping ticks).
uint32_t remaining(uint32_t start, uint32_t interval, uint32_t now) {
    const uint32_t elapsed = now - start;
    return elapsed < interval ? interval - elapsed : 0;
}

// A periodic timer of interval 0 behaves as one of 1 tick: it fires once per tick instead of
// dividing by zero in its catch-up or keeping the loop from ever blocking.
uint32_t period_of(const KoraEventLoopTimer* timer) {
    return timer->periodic && timer->interval == 0 ? 1 : timer->interval;
}

uint32_t timer_remaining(const KoraEventLoopTimer* timer, uint32_t now) {
    return remaining(timer->start_time, period_of(timer), now);
}

void item_notify(KoraEventLoopItem* item) {
    kora_assert(item != nullptr && item->owner != nullptr);
    KoraEventLoop* loop = item->owner;
    {
        KoraCriticalSection critical;
        if (!in_list(&item->WaitingList)) link_before(&loop->waiting_list, &item->WaitingList);
    }
    raise_flag(loop, KoraEventLoopFlagEvent);
}

KoraEventLoopItem** tree_find(KoraEventLoop* loop, const void* object) {
    KoraEventLoopItem** link = &loop->tree;
    while (*link != nullptr && reinterpret_cast<uintptr_t>((*link)->object) < reinterpret_cast<uintptr_t>(object)) {
        link = &(*link)->tree_next;
    }
    return link;
}

void object_subscribe(KoraEventLoop* loop, void* object, const KoraEventLoopContract* contract,
                      KoraEventLoopEvent event, KoraEventLoopEventCallback callback, void* context) {
    check_owner(loop);
    kora_check(object != nullptr);
    kora_check(callback != nullptr);
    kora_assert(contract != nullptr);
    KoraCriticalSection critical;
    KoraEventLoopItem** position = tree_find(loop, object);
    kora_check(*position == nullptr || (*position)->object != object);
    auto* item = static_cast<KoraEventLoopItem*>(malloc(sizeof(KoraEventLoopItem)));
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;
    item->tree_next = *position;
    *position = item;
    KoraEventLoopLink* link = contract->get_link(object);
    kora_assert(link != nullptr);
    const KoraEventLoopEvent direction = event & KoraEventLoopEventMask;
    switch (direction) {
        case KoraEventLoopEventIn:
            kora_check(link->item_in == nullptr);
            link->item_in = item;
            break;
        case KoraEventLoopEventOut:
            kora_check(link->item_out == nullptr);
            link->item_out = item;
            break;
        default: kora_crash();
    }
    // Data that arrived before the subscription is served in the first iteration.
    if ((event & KoraEventLoopEventFlagEdge) == 0 && contract->get_level(object, direction)) item_notify(item);
}

void dispatch(KoraEventLoop* loop, KoraEventLoopItem* item) {
    // Marked as running first, so a once-unsubscription leaves the item to this dispatch.
    loop->current_item = item;
    const KoraEventLoopEvent direction = item->event & KoraEventLoopEventMask;
    const bool edge = (item->event & KoraEventLoopEventFlagEdge) != 0;
    KoraEventLoopProcessStatus status = KoraEventLoopProcessStatusComplete;
    // A level that dropped before the loop came round calls nothing, and then a one-shot
    // subscription has delivered nothing either: it stays for the next time.
    if (edge || item->contract->get_level(item->object, direction)) {
        if (item->event & KoraEventLoopEventFlagOnce) kora_event_loop_unsubscribe(loop, item->object);
        item->callback(item->object, item->callback_context);
        if (!edge && item->owner != nullptr && item->contract->get_level(item->object, direction)) {
            status = KoraEventLoopProcessStatusIncomplete;
        }
    }
    loop->current_item = nullptr;
    if (item->owner == nullptr) status = KoraEventLoopProcessStatusFreeLater;
    switch (status) {
        case KoraEventLoopProcessStatusComplete: break;
        case KoraEventLoopProcessStatusIncomplete: item_notify(item); break;
        case KoraEventLoopProcessStatusFreeLater: free(item); break;
        default: kora_crash();
    }
}

void process_wait_list(KoraEventLoop* loop) {
    KoraEventLoopItem* item = nullptr;
    {
        KoraCriticalSection critical;
        if (list_empty(&loop->waiting_list)) return;
        Node* node = loop->waiting_list.next;
        unlink(node);
        item = owner_of<KoraEventLoopItem, &KoraEventLoopItem::WaitingList>(node);
    }
    dispatch(loop, item);
    KoraCriticalSection critical;
    if (!list_empty(&loop->waiting_list)) raise_flag(loop, KoraEventLoopFlagEvent);
}

KoraEventLoopTimer* timer_of_list(Node* node) {
    return owner_of<KoraEventLoopTimer, &KoraEventLoopTimer::TimerList>(node);
}

// Behind the last timer due no later than this one: equal deadlines fire in start order.
void schedule_timer(KoraEventLoop* loop, KoraEventLoopTimer* timer) {
    KoraCriticalSection critical;
    const uint32_t now = kora_get_tick();
    const uint32_t mine = timer_remaining(timer, now);
    Node* position = loop->timer_list.prev;
    while (position != &loop->timer_list && timer_remaining(timer_of_list(position), now) > mine) {
        position = position->prev;
    }
    link_before(position->next, &timer->TimerList);
}

void process_timer_queue(KoraEventLoop* loop) {
    while (!list_empty(&loop->timer_queue)) {
        Node* node = loop->timer_queue.next;
        unlink(node);
        auto* timer = owner_of<KoraEventLoopTimer, &KoraEventLoopTimer::TimerQueue>(node);
        if (timer->active) unlink(&timer->TimerList);
        switch (timer->request) {
            case KoraEventLoopTimerRequestStart:
                timer->active = true;
                timer->interval = timer->next_interval;
                timer->start_time = kora_get_tick();
                timer->request = KoraEventLoopTimerRequestNone;
                schedule_timer(loop, timer);
                break;
            case KoraEventLoopTimerRequestStop:
                timer->active = false;
                timer->request = KoraEventLoopTimerRequestNone;
                break;
            case KoraEventLoopTimerRequestFree: free(timer); break;
            default: kora_crash();
        }
    }
}

bool process_expired_timer(KoraEventLoop* loop) {
    if (list_empty(&loop->timer_list)) return false;
    KoraEventLoopTimer* timer = timer_of_list(loop->timer_list.next);
    const uint32_t now = kora_get_tick();
    const uint32_t elapsed = now - timer->start_time;
    const uint32_t period = period_of(timer);
    if (elapsed < period) return false;
    unlink(&timer->TimerList);
    if (timer->periodic) {
        // Missed periods are skipped; the phase of the start stays.
        timer->start_time += (elapsed / period) * period;
        schedule_timer(loop, timer);
    } else {
        timer->active = false;
    }
    timer->callback(timer->context);
    return true;
}

void process_tick(KoraEventLoop* loop) {
    if (loop->tick.callback == nullptr) return;
    if (kora_get_tick() - loop->tick.prev_time >= loop->tick.interval) {
        loop->tick.prev_time += loop->tick.interval;
        loop->tick.callback(loop->tick.callback_context);
    }
}

void process_pending(KoraEventLoop* loop) {
    for (;;) {
        PendingItem* item;
        {
            KoraCriticalSection critical;
            item = loop->pending_head;
            if (item == nullptr) return;
        }
        item->callback(item->context);
        {
            KoraCriticalSection critical;
            loop->pending_head = item->next;
            if (loop->pending_head == nullptr) loop->pending_tail = nullptr;
        }
        free(item);
    }
}

void process_custom(KoraEventLoop* loop) {
    if (loop->custom.callback == nullptr) return;
    uint32_t events;
    {
        KoraCriticalSection critical;
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    loop->custom.callback(events, loop->custom.context);
}

uint32_t next_timeout(KoraEventLoop* loop) {
    const uint32_t now = kora_get_tick();
    uint32_t timeout = KoraWaitForever;
    if (!list_empty(&loop->timer_list)) timeout = timer_remaining(timer_of_list(loop->timer_list.next), now);
    if (loop->tick.callback != nullptr) {
        const uint32_t tick_wait = remaining(loop->tick.prev_time, loop->tick.interval, now);
        if (tick_wait < timeout) timeout = tick_wait;
    }
    return timeout;
}

void enqueue_timer_request(KoraEventLoopTimer* timer, KoraEventLoopTimerRequest request) {
    kora_check(timer != nullptr);
    KoraEventLoop* loop = timer->owner;
    check_owner(loop);
    if (timer->request != KoraEventLoopTimerRequestNone) {
        kora_check(timer->request != KoraEventLoopTimerRequestFree);
        unlink(&timer->TimerQueue);
    }
    timer->request = request;
    link_before(&loop->timer_queue, &timer->TimerQueue);
    raise_flag(loop, KoraEventLoopFlagTimer);
}

}  // namespace

// ---- the link every watchable object carries ---------------------------------------------------

void kora_event_loop_link_notify(KoraEventLoopLink* link, KoraEventLoopEvent event) {
    kora_assert(link != nullptr);
    KoraEventLoopItem* item = nullptr;
    {
        KoraCriticalSection critical;
        if (event & KoraEventLoopEventIn) {
            item = link->item_in;
        } else if (event & KoraEventLoopEventOut) {
            item = link->item_out;
        } else {
            kora_crash();
        }
        if (item != nullptr) item_notify(item);
    }
}

// ---- owner-thread operations ----------------------------------------------------------------

KoraEventLoop* kora_event_loop_alloc(void) {
    auto* loop = static_cast<KoraEventLoop*>(malloc(sizeof(KoraEventLoop)));
    loop->thread_id = xTaskGetCurrentTaskHandle();
    list_init(&loop->waiting_list);
    list_init(&loop->timer_list);
    list_init(&loop->timer_queue);
    xTaskNotifyStateClearIndexed(nullptr, kNotifyIndex);
    ulTaskNotifyValueClearIndexed(nullptr, kNotifyIndex, 0xFFFFFFFFu);
    return loop;
}

void kora_event_loop_free(KoraEventLoop* loop) {
    check_owner(loop);
    kora_check(loop->state == KoraEventLoopStateStopped);
    process_timer_queue(loop);
    kora_check(list_empty(&loop->timer_list));
    kora_check(list_empty(&loop->waiting_list));
    while (loop->tree != nullptr) {
        KoraEventLoopItem* item = loop->tree;
        kora_event_loop_unsubscribe(loop, item->object);
    }
    while (loop->pending_head != nullptr) {
        PendingItem* item = loop->pending_head;
        loop->pending_head = item->next;
        free(item);
    }
    uint32_t flags = 0;
    xTaskNotifyWaitIndexed(kNotifyIndex, 0, 0xFFFFFFFFu, &flags, 0);
    if (flags != 0) KORA_LOG_D(kTag, "Some events were not processed: 0x%lx", static_cast<unsigned long>(flags));
    free(loop);
}

void kora_event_loop_run(KoraEventLoop* loop) {
    check_owner(loop);
    KoraThread* thread = kora_thread_get_current();
    if (thread != nullptr && kora_thread_get_signal_callback(thread) == nullptr) {
        kora_thread_set_signal_callback(thread, kora_event_loop_signal_callback, loop);
    }
    if (loop->tick.callback != nullptr) loop->tick.prev_time = kora_get_tick();
    loop->state = KoraEventLoopStateRunning;
    for (;;) {
        uint32_t flags = 0;
        if (xTaskNotifyWaitIndexed(kNotifyIndex, 0, KoraEventLoopFlagAll, &flags, next_timeout(loop)) == pdTRUE) {
            if (flags & KoraEventLoopFlagStop) {
                // Work that arrived with the stop (messages, a timer started by the stopping
                // callback) is left for the next run, not dropped with the flags.
                const uint32_t unserved = flags & KoraEventLoopFlagAll & ~KoraEventLoopFlagStop;
                if (unserved != 0) raise_flag(loop, unserved);
                loop->state = KoraEventLoopStateStopped;
                if (thread != nullptr && kora_thread_get_signal_callback(thread) == kora_event_loop_signal_callback) {
                    kora_thread_set_signal_callback(thread, nullptr, nullptr);
                }
                return;
            }
            if (flags & KoraEventLoopFlagEvent) process_wait_list(loop);
            if (flags & KoraEventLoopFlagTimer) process_timer_queue(loop);
            if (flags & KoraEventLoopFlagPending) process_pending(loop);
            if (flags & KoraEventLoopFlagCustom) process_custom(loop);
        }
        if (!process_expired_timer(loop)) process_tick(loop);
    }
}

void kora_event_loop_subscribe_message_queue(KoraEventLoop* loop, KoraMessageQueue* queue, KoraEventLoopEvent event,
                                             KoraEventLoopEventCallback callback, void* context) {
    object_subscribe(loop, queue, &kora_message_queue_event_loop_contract, event, callback, context);
}

void kora_event_loop_subscribe_stream_buffer(KoraEventLoop* loop, KoraStreamBuffer* buffer, KoraEventLoopEvent event,
                                             KoraEventLoopEventCallback callback, void* context) {
    object_subscribe(loop, buffer, &kora_stream_buffer_event_loop_contract, event, callback, context);
}

void kora_event_loop_subscribe_semaphore(KoraEventLoop* loop, KoraSemaphore* semaphore, KoraEventLoopEvent event,
                                         KoraEventLoopEventCallback callback, void* context) {
    object_subscribe(loop, semaphore, &kora_semaphore_event_loop_contract, event, callback, context);
}

void kora_event_loop_unsubscribe(KoraEventLoop* loop, void* object) {
    check_owner(loop);
    kora_check(object != nullptr);
    KoraCriticalSection critical;
    KoraEventLoopItem** position = tree_find(loop, object);
    KoraEventLoopItem* item = *position;
    kora_check(item != nullptr && item->object == object && item->owner == loop);
    *position = item->tree_next;
    KoraEventLoopLink* link = item->contract->get_link(object);
    if ((item->event & KoraEventLoopEventMask) == KoraEventLoopEventIn) {
        kora_check(link->item_in == item);
        link->item_in = nullptr;
    } else {
        kora_check(link->item_out == item);
        link->item_out = nullptr;
    }
    if (in_list(&item->WaitingList)) unlink(&item->WaitingList);
    if (item == loop->current_item) {
        item->owner = nullptr;  // the dispatcher frees it when the callback returns
    } else {
        free(item);
    }
}

void kora_event_loop_tick_set(KoraEventLoop* loop, uint32_t interval, KoraEventLoopTickCallback callback,
                              void* context) {
    check_owner(loop);
    kora_check(callback == nullptr || interval != 0);
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    loop->tick.prev_time = kora_get_tick();
}

void kora_event_loop_set_custom_event_callback(KoraEventLoop* loop, KoraEventLoopCustomEventCallback callback,
                                               void* context) {
    check_owner(loop);
    kora_check(callback != nullptr);
    bool posted;
    {
        KoraCriticalSection critical;
        loop->custom.callback = callback;
        loop->custom.context = context;
        posted = loop->custom.events != 0;
    }
    if (posted) raise_flag(loop, KoraEventLoopFlagCustom);
}

KoraEventLoopTimer* kora_event_loop_timer_alloc(KoraEventLoop* loop, KoraEventLoopTimerCallback callback,
                                                KoraEventLoopTimerType type, void* context) {
    check_owner(loop);
    kora_check(callback != nullptr);
    kora_check(type == KoraEventLoopTimerTypeOnce || type == KoraEventLoopTimerTypePeriodic);
    auto* timer = static_cast<KoraEventLoopTimer*>(malloc(sizeof(KoraEventLoopTimer)));
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == KoraEventLoopTimerTypePeriodic;
    return timer;
}

void kora_event_loop_timer_start(KoraEventLoopTimer* timer, uint32_t interval) {
    kora_check(timer != nullptr);
    check_owner(timer->owner);
    timer->next_interval = interval;
    enqueue_timer_request(timer, KoraEventLoopTimerRequestStart);
}

void kora_event_loop_timer_restart(KoraEventLoopTimer* timer) {
    kora_check(timer != nullptr);
    check_owner(timer->owner);
    timer->next_interval = timer->interval;
    enqueue_timer_request(timer, KoraEventLoopTimerRequestStart);
}

void kora_event_loop_timer_stop(KoraEventLoopTimer* timer) { enqueue_timer_request(timer, KoraEventLoopTimerRequestStop); }

void kora_event_loop_timer_free(KoraEventLoopTimer* timer) { enqueue_timer_request(timer, KoraEventLoopTimerRequestFree); }

uint32_t kora_event_loop_timer_get_interval(const KoraEventLoopTimer* timer) {
    kora_check(timer != nullptr);
    return timer->interval;
}

bool kora_event_loop_timer_is_running(const KoraEventLoopTimer* timer) {
    kora_check(timer != nullptr);
    return timer->active;
}

// ---- any context --------------------------------------------------------------------------

void kora_event_loop_stop(KoraEventLoop* loop) {
    kora_check(loop != nullptr);
    raise_flag(loop, KoraEventLoopFlagStop);
}

void kora_event_loop_set_custom_event(KoraEventLoop* loop, uint32_t events) {
    kora_check(loop != nullptr);
    {
        KoraCriticalSection critical;
        loop->custom.events |= events;
    }
    raise_flag(loop, KoraEventLoopFlagCustom);
}

void kora_event_loop_pending_callback(KoraEventLoop* loop, KoraEventLoopPendingCallback callback, void* context) {
    kora_check(loop != nullptr);
    kora_check(callback != nullptr);
    auto* item = static_cast<PendingItem*>(malloc(sizeof(PendingItem)));
    item->callback = callback;
    item->context = context;
    {
        KoraCriticalSection critical;
        if (loop->pending_tail != nullptr) {
            loop->pending_tail->next = item;
        } else {
            loop->pending_head = item;
        }
        loop->pending_tail = item;
    }
    raise_flag(loop, KoraEventLoopFlagPending);
}

bool kora_event_loop_signal_callback(uint32_t signal, void* argument, void* context) {
    kora_assert(context != nullptr);
    if (signal != 0) return false;
    kora_event_loop_stop(static_cast<KoraEventLoop*>(context));
    return true;
}
