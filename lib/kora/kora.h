// Runtime init and run.
#pragma once

// Reaper queue, log, record registry. Before the scheduler, outside interrupts.
void kora_init(void);
// Starts the scheduler; returns only if the kernel stops.
void kora_run(void);
// Becomes the reaper of finished threads for good.
[[noreturn]] void kora_background(void);
