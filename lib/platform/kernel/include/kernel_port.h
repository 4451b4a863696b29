// What a target provides to run the kernel: task contexts, the first switch, tickless sleep
// and halting. The host target runs tasks as fibers of the simulated CPU; the device target
// (Cortex-M33) will switch stacks in PendSV.
#pragma once

#include "FreeRTOS.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

// A task's first word is the port's: where it keeps the task's saved context.
static inline void** pvPortTaskContext(TaskHandle_t task) { return (void**)task; }

// Prepares a new task so that the first switch to it calls code(parameters) in thread mode.
void vPortInitTaskContext(TaskHandle_t task, TaskFunction_t code, void* parameters);
// The task's context will never run again (deleted). May be the running task.
void vPortReleaseTaskContext(TaskHandle_t task);
// Starts the tick, sets the kernel's exception priorities and enters the first task. Never
// returns.
void vPortStartScheduler(void);
// Sleeps with the tick suppressed for up to `expected_idle_ticks` (portMAX_DELAY: no kernel
// deadline), then accounts the elapsed ticks with vTaskStepTick.
void vPortSuppressTicksAndSleep(TickType_t expected_idle_ticks);
// Words of the task's stack (of `stack_words` words) never used so far.
uint32_t ulPortStackHighWaterMark(TaskHandle_t task, uint32_t stack_words);
// Stops the processor for good with a reason (the crash path's last step).
__attribute__((noreturn)) void vPortHalt(const char* reason);
// Why the processor was stopped for good (null while it runs): set before it stops, so that a
// debugger, or the board the image runs on, can tell a halt from a sleep and say why.
extern const char* volatile pcPortHaltReason;

// Shared port code (port_common.cpp).
// Called by a target's scheduler start: critical sections nest from zero from now on.
void vPortResetCriticalNesting(void);
// Inside the kernel's own critical section: whether the running task may block here, that is
// the caller holds no critical section of its own and PRIMASK is clear (else the switch away
// could never happen and the task would run on with its wait half made).
BaseType_t xPortCanBlock(void);
// Where a task function that returns ends up: configTASK_RETURN_ADDRESS when the application
// defines one, else a kernel assertion.
__attribute__((noreturn)) void vPortTaskReturned(void);

// Handlers the target's vector table routes to the kernel.
void xPortSysTickHandler(void);

#ifdef __cplusplus
}
#endif
