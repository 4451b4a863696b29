#include "kora/core/critical.h"

#include "FreeRTOS.h"
#include "kora/core/kernel.h"
#include "stm32u5/core_cm33.h"
#include "task.h"

__KoraCriticalInfo __kora_critical_enter(void) {
    __KoraCriticalInfo info{};
    info.from_isr = kora_kernel_is_irq_or_masked();
    info.kernel_running = kora_kernel_is_running();
    if (info.from_isr) {
        info.isrm = taskENTER_CRITICAL_FROM_ISR();
    } else if (info.kernel_running) {
        taskENTER_CRITICAL();
    } else {
        // Nested sections before the scheduler: only the outermost one unmasks again.
        info.isrm = __get_PRIMASK();
        __disable_irq();
    }
    return info;
}

void __kora_critical_exit(__KoraCriticalInfo info) {
    if (info.from_isr) {
        taskEXIT_CRITICAL_FROM_ISR(info.isrm);
    } else if (info.kernel_running) {
        taskEXIT_CRITICAL();
    } else if (info.isrm == 0) {
        __enable_irq();
    }
}
