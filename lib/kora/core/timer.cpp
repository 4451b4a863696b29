#include "kora/core/timer.h"

#include <stdlib.h>

#include "kora/core/check.h"
#include "kora/core/kernel_handles.h"
#include "kora/core/kernel.h"
#include "timers.h"

namespace {

void kora_timer_callback(TimerHandle_t handle) {
    auto* timer = static_cast<KoraTimer*>(pvTimerGetTimerID(handle));
    kora_check(timer != nullptr);
    timer->cb_func(timer->cb_context);
}

// Runs on the service task after the delete command: nothing refers to the timer any more.
void release_timer(void* timer, uint32_t) { free(timer); }

}  // namespace

KoraTimer* kora_timer_alloc(KoraTimerCallback callback, KoraTimerType type, void* context) {
    kora_check(!kora_kernel_is_irq_or_masked());
    kora_check(callback != nullptr);
    auto* timer = static_cast<KoraTimer*>(malloc(sizeof(KoraTimer)));
    timer->cb_func = callback;
    timer->cb_context = context;
    // The period is set by every start; 1 is a placeholder the kernel requires.
    TimerHandle_t handle = xTimerCreateStatic(nullptr, 1, type == KoraTimerTypeOnce ? pdFALSE : pdTRUE, timer,
                                              kora_timer_callback, &timer->container);
    kora_check(handle == handle_of(&timer->container));
    return timer;
}

void kora_timer_free(KoraTimer* timer) {
    kora_check(!kora_kernel_is_irq_or_masked());
    kora_check(timer != nullptr);
    kora_check(xTimerDelete(handle_of(&timer->container), portMAX_DELAY) == pdPASS);
    kora_check(xTimerPendFunctionCall(release_timer, timer, 0, portMAX_DELAY) == pdPASS);
}

KoraStatus kora_timer_start(KoraTimer* timer, uint32_t ticks) {
    kora_check(!kora_kernel_is_irq_or_masked());
    kora_check(timer != nullptr);
    kora_check(ticks != 0xFFFFFFFFu);
    // A period of 0 has no meaning; caught here rather than as an assertion in the timer task.
    kora_check(ticks != 0, "timer period of 0");
    // The period change alone would count from when the (low-priority) timer task gets to it;
    // the start that follows carries the time of this call, so the period counts from here.
    if (xTimerChangePeriod(handle_of(&timer->container), ticks, portMAX_DELAY) != pdPASS) return KoraStatusErrorResource;
    return xTimerStart(handle_of(&timer->container), portMAX_DELAY) == pdPASS ? KoraStatusOk : KoraStatusErrorResource;
}

KoraStatus kora_timer_stop(KoraTimer* timer) {
    kora_check(!kora_kernel_is_irq_or_masked());
    kora_check(timer != nullptr);
    kora_check(xTimerStop(handle_of(&timer->container), portMAX_DELAY) == pdPASS);
    return KoraStatusOk;
}

bool kora_timer_is_running(KoraTimer* timer) {
    kora_check(timer != nullptr);
    return xTimerIsTimerActive(handle_of(&timer->container)) != pdFALSE;
}
