#include "kora/core/event_flag.h"

#include <stdlib.h>

#include "event_groups.h"
#include "kora/core/check.h"
#include "kora/core/kernel_handles.h"
#include "kora/core/critical.h"
#include "kora/core/kernel.h"

namespace {
constexpr uint32_t kMaxFlags = 0x1000000u;
}

KoraEventFlag* kora_event_flag_alloc(void) {
    kora_check(!kora_kernel_is_irq());
    auto* flag = static_cast<KoraEventFlag*>(malloc(sizeof(KoraEventFlag)));
    kora_check(xEventGroupCreateStatic(&flag->container) == handle_of(&flag->container));
    return flag;
}

void kora_event_flag_free(KoraEventFlag* flag) {
    kora_check(!kora_kernel_is_irq());
    kora_check(flag != nullptr);
    kora_check(kora_event_loop_link_is_free(&flag->event_loop_link));
    vEventGroupDelete(handle_of(&flag->container));
    free(flag);
}

uint32_t kora_event_flag_set(KoraEventFlag* flag, uint32_t flags) {
    kora_check(flag != nullptr);
    kora_check(flags < kMaxFlags);
    uint32_t result;
    {
        KoraCriticalSection critical;
        if (kora_kernel_is_irq()) {
            BaseType_t woken = pdFALSE;
            result = xEventGroupSetBitsFromISR(handle_of(&flag->container), flags, &woken) == pdPASS ? flags : KoraFlagErrorResource;
            portYIELD_FROM_ISR(woken);
        } else {
            result = xEventGroupSetBits(handle_of(&flag->container), flags);
        }
    }
    if ((result & flags) != 0) kora_event_loop_link_notify(&flag->event_loop_link, KoraEventLoopEventIn);
    return result;
}

uint32_t kora_event_flag_clear(KoraEventFlag* flag, uint32_t flags) {
    kora_check(flag != nullptr);
    kora_check(flags < kMaxFlags);
    uint32_t result;
    if (kora_kernel_is_irq()) {
        result = xEventGroupGetBitsFromISR(handle_of(&flag->container));
        if (xEventGroupClearBitsFromISR(handle_of(&flag->container), flags) != pdPASS) result = KoraFlagErrorResource;
        portYIELD_FROM_ISR(pdTRUE);
    } else {
        result = xEventGroupClearBits(handle_of(&flag->container), flags);
    }
    if (result != KoraFlagErrorResource && (result & flags) != 0) {
        kora_event_loop_link_notify(&flag->event_loop_link, KoraEventLoopEventOut);
    }
    return result;
}

uint32_t kora_event_flag_get(KoraEventFlag* flag) {
    kora_check(flag != nullptr);
    return kora_kernel_is_irq() ? xEventGroupGetBitsFromISR(handle_of(&flag->container)) : xEventGroupGetBits(handle_of(&flag->container));
}

uint32_t kora_event_flag_wait(KoraEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout) {
    kora_check(!kora_kernel_is_irq());
    kora_check(flag != nullptr);
    kora_check(flags < kMaxFlags);
    const bool all = (options & KoraFlagWaitAll) != 0;
    const bool clear = (options & KoraFlagNoClear) == 0;
    const uint32_t bits = xEventGroupWaitBits(handle_of(&flag->container), flags, clear ? pdTRUE : pdFALSE,
                                              all ? pdTRUE : pdFALSE, timeout);
    const bool met = all ? (bits & flags) == flags : (bits & flags) != 0;
    if (!met) return timeout == 0 ? KoraFlagErrorResource : KoraFlagErrorTimeout;
    kora_event_loop_link_notify(&flag->event_loop_link, KoraEventLoopEventOut);
    return bits;
}

void kora_api_lock_wait_and_free(KoraApiLock lock) {
    kora_check(kora_event_flag_wait(lock, 1, KoraFlagWaitAny, KoraWaitForever) == 1);
    kora_event_flag_free(lock);
}
