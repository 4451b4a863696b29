// Kernel configuration of this image.
#pragma once

#include <stdint.h>
// The core clock as the clock driver keeps it (the reset clock until the clock tree is set up).
extern "C" uint32_t SystemCoreClock;
#define configCPU_CLOCK_HZ SystemCoreClock
#define configTICK_RATE_HZ 1000UL
#define configMAX_PRIORITIES 32
#define configMAX_TASK_NAME_LEN 24
#define configMINIMAL_STACK_SIZE 128
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 4
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 3
#define configUSE_TIME_SLICING 1
#define configUSE_TICKLESS_IDLE 1
#define configEXPECTED_IDLE_TIME_BEFORE_SLEEP 1  // the simulated CPU only advances while asleep
#define configTIMER_TASK_PRIORITY 2
#define configTIMER_QUEUE_LENGTH 10
#define configTIMER_TASK_STACK_DEPTH 256
#define configIDLE_TASK_NAME "(-_-)"
#define configTIMER_SERVICE_TASK_NAME "TimersSrv"

// Interrupt priorities as NVIC priority bytes (4 implemented bits, top nibble). Interrupts at
// configMAX_SYSCALL_INTERRUPT_PRIORITY or less urgent may call FromISR functions and are masked
// by critical sections; more urgent ones are never masked by the kernel.
#define configKERNEL_INTERRUPT_PRIORITY 0xF0
#define configMAX_SYSCALL_INTERRUPT_PRIORITY 0x50
#define configTASK_RETURN_ADDRESS kora_thread_catch  // a task that returns past its body

// The board arms a read-only guard at the low end of the stack of whichever task runs.
extern "C" void kora_hal_mpu_set_stack_protection(uint32_t stack_start);
#define configTASK_SWITCHED_IN(stack) kora_hal_mpu_set_stack_protection(uint32_t(uintptr_t(stack)))
