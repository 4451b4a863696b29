// The processor's cycle counter as a time base for busy-waits and hardware timeouts; they work
// with interrupts masked and before the kernel runs.
#pragma once

#include <stdint.h>

typedef struct {
    uint32_t start;  // cycle count
    uint32_t value;  // cycles to wait
} KoraHalCortexTimer;

inline constexpr uint32_t kora_hal_cortex_core_clock_hz = 160000000u;

// Starts the cycle counter.
void kora_hal_cortex_init_early(void);
// A duration whose cycle count does not fit 32 bits crashes.
void kora_hal_cortex_delay_us(uint32_t us);
KoraHalCortexTimer kora_hal_cortex_timer_get(uint32_t timeout_us);
bool kora_hal_cortex_timer_is_expired(KoraHalCortexTimer timer);
void kora_hal_cortex_timer_wait(KoraHalCortexTimer timer);
[[noreturn]] void kora_hal_cortex_system_reset(void);
