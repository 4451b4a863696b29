// Kernel helpers: ticks, delays and interrupt-context tests.
#pragma once

#include <stdint.h>

// True in an interrupt; otherwise true when the scheduler has started and PRIMASK is set.
bool kora_kernel_is_irq_or_masked(void);
// True in an exception handler (IPSR != 0).
bool kora_kernel_is_irq(void);
bool kora_kernel_is_running(void);
uint32_t kora_get_tick(void);
inline uint32_t kora_ms_to_ticks(uint32_t ms) { return ms; }
// Not from an interrupt, masked, or the idle task. 0 yields.
void kora_delay_tick(uint32_t ticks);
// Sleeps ms + 1 ticks (0 yields) with the scheduler running; busy-waits otherwise.
void kora_delay_ms(uint32_t ms);
void kora_delay_us(uint32_t us);
