// KoraTimer: a kernel software timer with a context pointer. Callbacks run on the kernel's
// timer service task ("TimersSrv", priority 2), one at a time, and must not block.
#pragma once

#include "FreeRTOS.h"
#include "kora/core/base.h"

typedef void (*KoraTimerCallback)(void* context);
typedef enum : uint8_t { KoraTimerTypeOnce = 0, KoraTimerTypePeriodic = 1 } KoraTimerType;

struct KoraTimer {
    StaticTimer_t container;
    KoraTimerCallback cb_func;
    void* cb_context;
};

KoraTimer* kora_timer_alloc(KoraTimerCallback callback, KoraTimerType type, void* context);
// Stops the timer; its memory is released once the service task has let go of it.
void kora_timer_free(KoraTimer* timer);
// (Re)starts with a new period from now. ErrorResource if the command was refused.
KoraStatus kora_timer_start(KoraTimer* timer, uint32_t ticks);
KoraStatus kora_timer_stop(KoraTimer* timer);
bool kora_timer_is_running(KoraTimer* timer);
