// Runtime init and run.
#pragma once

#include <stdint.h>

// Stacks of the kernel's own tasks: the idle task and the timer service.
inline constexpr uint32_t kora_idle_stack_size = 512;
inline constexpr uint32_t kora_timer_stack_size = 1024;

// Reaper queue, log, record registry. Before the scheduler, outside interrupts.
void kora_init(void);
// Starts the scheduler; returns only if the kernel stops.
void kora_run(void);
// Becomes the reaper of finished threads for good.
[[noreturn]] void kora_background(void);
