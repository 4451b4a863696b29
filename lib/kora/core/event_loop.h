// KoraEventLoop: the main loop of a service thread. It waits on the owning task's notification
// slot 2 and dispatches, one at a time on that thread: ready subscriptions (message queues,
// semaphores, stream buffers; level- or edge-triggered), loop timers, a periodic tick, pending
// callbacks and custom events.
#pragma once

#include <stdint.h>

#include "kora/core/event_loop_link.h"
#include "kora/core/message_queue.h"
#include "kora/core/semaphore.h"
#include "kora/core/stream_buffer.h"

typedef uint32_t KoraEventLoopFlag;
enum : uint32_t {
    KoraEventLoopFlagEvent = 1,
    KoraEventLoopFlagStop = 2,
    KoraEventLoopFlagTimer = 4,
    KoraEventLoopFlagPending = 8,
    KoraEventLoopFlagCustom = 16,
    KoraEventLoopFlagAll = 0x1F,
};

typedef enum : uint8_t { KoraEventLoopStateStopped = 0, KoraEventLoopStateRunning = 1 } KoraEventLoopState;
typedef enum : uint8_t {
    KoraEventLoopProcessStatusComplete = 0,
    KoraEventLoopProcessStatusIncomplete = 1,
    KoraEventLoopProcessStatusFreeLater = 2,
} KoraEventLoopProcessStatus;
typedef enum : uint8_t { KoraEventLoopTimerTypeOnce = 0, KoraEventLoopTimerTypePeriodic = 1 } KoraEventLoopTimerType;
typedef enum : uint8_t {
    KoraEventLoopTimerRequestNone = 0,
    KoraEventLoopTimerRequestStart = 1,
    KoraEventLoopTimerRequestStop = 2,
    KoraEventLoopTimerRequestFree = 3,
} KoraEventLoopTimerRequest;

typedef struct KoraEventLoop KoraEventLoop;
typedef struct KoraEventLoopTimer KoraEventLoopTimer;

typedef void (*KoraEventLoopEventCallback)(void* object, void* context);
typedef void (*KoraEventLoopTimerCallback)(void* context);
typedef void (*KoraEventLoopTickCallback)(void* context);
typedef void (*KoraEventLoopPendingCallback)(void* context);
typedef void (*KoraEventLoopCustomEventCallback)(uint32_t events, void* context);

// ---- owner-thread operations: a null loop or another thread crashes ------------------------
KoraEventLoop* kora_event_loop_alloc(void);
void kora_event_loop_free(KoraEventLoop* loop);
void kora_event_loop_run(KoraEventLoop* loop);
void kora_event_loop_subscribe_message_queue(KoraEventLoop* loop, KoraMessageQueue* queue, KoraEventLoopEvent event,
                                             KoraEventLoopEventCallback callback, void* context);
void kora_event_loop_subscribe_stream_buffer(KoraEventLoop* loop, KoraStreamBuffer* buffer, KoraEventLoopEvent event,
                                             KoraEventLoopEventCallback callback, void* context);
void kora_event_loop_subscribe_semaphore(KoraEventLoop* loop, KoraSemaphore* semaphore, KoraEventLoopEvent event,
                                         KoraEventLoopEventCallback callback, void* context);
void kora_event_loop_unsubscribe(KoraEventLoop* loop, void* object);
// A null callback switches the tick off; a callback needs a non-zero interval.
void kora_event_loop_tick_set(KoraEventLoop* loop, uint32_t interval, KoraEventLoopTickCallback callback,
                              void* context);
void kora_event_loop_set_custom_event_callback(KoraEventLoop* loop, KoraEventLoopCustomEventCallback callback,
                                               void* context);
KoraEventLoopTimer* kora_event_loop_timer_alloc(KoraEventLoop* loop, KoraEventLoopTimerCallback callback,
                                                KoraEventLoopTimerType type, void* context);
void kora_event_loop_timer_start(KoraEventLoopTimer* timer, uint32_t interval);
void kora_event_loop_timer_restart(KoraEventLoopTimer* timer);
void kora_event_loop_timer_stop(KoraEventLoopTimer* timer);
// The loop releases the timer when it applies the request.
void kora_event_loop_timer_free(KoraEventLoopTimer* timer);
// The interval in effect. Any thread.
uint32_t kora_event_loop_timer_get_interval(const KoraEventLoopTimer* timer);
bool kora_event_loop_timer_is_running(const KoraEventLoopTimer* timer);

// ---- any context --------------------------------------------------------------------------
void kora_event_loop_stop(KoraEventLoop* loop);
// ORs `events` into the custom events and raises the Custom flag.
void kora_event_loop_set_custom_event(KoraEventLoop* loop, uint32_t events);
// Queues callback(context) to run on the loop's thread. Any thread (it allocates).
void kora_event_loop_pending_callback(KoraEventLoop* loop, KoraEventLoopPendingCallback callback, void* context);

// Installed as the thread's signal callback while the loop runs: signal 0 stops the loop.
bool kora_event_loop_signal_callback(uint32_t signal, void* argument, void* context);
