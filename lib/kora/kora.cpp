#include "kora/kora.h"

#include "FreeRTOS.h"
#include "kora/core/check.h"
#include "kora/core/kernel.h"
#include "kora/core/log.h"
#include "kora/core/memmgr.h"
#include "kora/core/record.h"
#include "kora/core/thread.h"
#include "task.h"


void kora_init(void) {
    kora_check(!kora_kernel_is_irq());
    kora_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
    kora_thread_init();
    kora_log_init();
    kora_record_init();
}

void kora_run(void) {
    kora_check(!kora_kernel_is_irq());
    kora_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
    vTaskStartScheduler();
}

void kora_background(void) { kora_thread_scrub(); }

extern "C" void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* depth) {
    *tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
    *stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(kora_idle_stack_size));
    *depth = kora_idle_stack_size / sizeof(StackType_t);
}

extern "C" void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* depth) {
    *tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
    *stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(kora_timer_stack_size));
    *depth = kora_timer_stack_size / sizeof(StackType_t);
}
