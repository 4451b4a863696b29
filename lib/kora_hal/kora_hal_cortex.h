// The processor's cycle counter as a time base for busy-waits and hardware timeouts; they work
// with interrupts masked and before the kernel runs.
#pragma once

#include <stdint.h>

typedef struct {
    uint32_t start;  // cycle count
    uint32_t value;  // cycles to wait
} KoraHalCortexTimer;

// Starts the cycle counter.
void kora_hal_cortex_init_early(void);
// Durations count in cycles of the core clock as it is now (SystemCoreClock); a duration whose
// cycle count does not fit 32 bits crashes.
void kora_hal_cortex_delay_us(uint32_t us);
KoraHalCortexTimer kora_hal_cortex_timer_get(uint32_t timeout_us);
bool kora_hal_cortex_timer_is_expired(KoraHalCortexTimer timer);
void kora_hal_cortex_timer_wait(KoraHalCortexTimer timer);
// The data-path loops that dominate an update.
typedef enum : uint32_t {
    KoraHalCortexWorkCrc32 = 0,    // CRC-32 of a buffer
    KoraHalCortexWorkCompare = 1,  // comparing memory with memory
    KoraHalCortexWorkCount = 2,
} KoraHalCortexWork;

// `bytes` went through a loop of that kind. Costs nothing on the device; lets the simulated
// device, whose computation runs in zero device time, charge the loop's cycles when asked to.
void kora_hal_cortex_work_done(KoraHalCortexWork work, uint32_t bytes);

// One turn of a loop that waits for a peripheral's status under `timer`: tells the core that
// only time (or the peripheral) can end the wait before the timer expires. Costs nothing on the
// device (a spin hint); the simulated device moves time on to the next event at once, never
// past the timer's expiry, so the loop's timeout fires when it would have.
void kora_hal_cortex_timer_spin(KoraHalCortexTimer timer);
[[noreturn]] void kora_hal_cortex_system_reset(void);

typedef enum : uint8_t {
    KoraHalCortexJumpTypeSystemBootloader = 0,  // 0x0BF90000
    KoraHalCortexJumpTypeRam = 1,               // 0x20000000
    KoraHalCortexJumpTypeFlash = 2,             // 0x08000000
} KoraHalCortexJumpType;

// Tick stopped, every device interrupt disabled and cleared, backup-domain writes withdrawn,
// instruction cache off; then the image at that address starts. Another type crashes with
// "Invalid parameter".
[[noreturn]] void kora_hal_cortex_jump(KoraHalCortexJumpType type);
