#include "kora_hal/kora_hal_os.h"

#include "FreeRTOS.h"
#include "kernel_port.h"
#include "stm32u5/core_cm33.h"
#include "task.h"

void kora_hal_os_init(void) {
    NVIC_SetPriority(SysTick_IRQn, 15);
    NVIC_SetPriority(PendSV_IRQn, 15);
}

extern "C" void kora_hal_os_tick(void) {
    // Suspended counts as running: the kernel keeps the ticks that pass meanwhile.
    if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) xPortSysTickHandler();
}
