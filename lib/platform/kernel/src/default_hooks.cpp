// Memory for the kernel's idle and timer service tasks when the application supplies none.
#include "FreeRTOS.h"
#include "task.h"

namespace {
// Static storage, so these outlive every task using them; there is one set per task, so neither
// hook can serve two tasks.
StaticTask_t idle_tcb;
StackType_t idle_stack[configMINIMAL_STACK_SIZE];
StaticTask_t timer_tcb;
StackType_t timer_stack[configTIMER_TASK_STACK_DEPTH];
}  // namespace

// Weak: an application function of the same name replaces it at link time. The depth counts
// StackType_t elements, not bytes.
extern "C" __attribute__((weak)) void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                                                    uint32_t* depth) {
    *tcb = &idle_tcb;
    *stack = idle_stack;
    *depth = configMINIMAL_STACK_SIZE;
}

extern "C" __attribute__((weak)) void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                                                     uint32_t* depth) {
    *tcb = &timer_tcb;
    *stack = timer_stack;
    *depth = configTIMER_TASK_STACK_DEPTH;
}
