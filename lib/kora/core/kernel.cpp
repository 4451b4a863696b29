#include "kora/core/kernel.h"

#include "FreeRTOS.h"
#include "kora/core/check.h"
#include "kora_hal/kora_hal_cortex.h"
#include "stm32u5/core_cm33.h"
#include "task.h"

bool kora_kernel_is_irq(void) { return __get_IPSR() != 0; }

bool kora_kernel_is_irq_or_masked(void) {
    if (__get_IPSR() != 0) return true;
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED && __get_PRIMASK() != 0;
}

bool kora_kernel_is_running(void) { return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING; }

uint32_t kora_get_tick(void) { return kora_kernel_is_irq() ? xTaskGetTickCountFromISR() : xTaskGetTickCount(); }

void kora_delay_tick(uint32_t ticks) {
    kora_check(!kora_kernel_is_irq_or_masked());
    kora_check(xTaskGetCurrentTaskHandle() != xTaskGetIdleTaskHandle());
    if (ticks == 0) {
        taskYIELD();
    } else {
        vTaskDelay(ticks);
    }
}

void kora_delay_ms(uint32_t ms) {
    if (kora_kernel_is_running() && !kora_kernel_is_irq_or_masked()) {
        // A sleep of n ticks can end right after the next tick: one more makes it at least ms.
        if (ms >= 1 && ms <= 0xFFFFFFFDu) ms += 1;
        kora_delay_tick(ms);
    } else {
        for (uint32_t i = 0; i < ms; ++i) kora_delay_us(1000);
    }
}

void kora_delay_us(uint32_t us) { kora_hal_cortex_delay_us(us); }
