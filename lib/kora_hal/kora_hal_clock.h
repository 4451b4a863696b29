// The clock tree: the 4 MHz reset clock until bring-up, then 160 MHz from the board's crystal
// through PLL1; the kernel tick at 1 kHz at either clock.
#pragma once

#include <stdint.h>

typedef enum : uint8_t {
    KoraHalClockHwSAI1 = 0,      // the audio block's kernel clock (PLL2 P)
    KoraHalClockHwSdMmc12 = 1,   // the SD/MMC hosts' kernel clock (48 MHz: PLL2 Q)
} KoraHalClockHw;

inline constexpr uint32_t kora_hal_clock_core_hz = 160000000u;

// Flash prefetch, the instruction cache and the 1 kHz tick at the reset clock.
void kora_hal_clock_init_early(void);
// Highest voltage range, 4 flash wait states, the 16 MHz crystal, PLL1 to 160 MHz, PLL2 for
// audio, the tick reprogrammed; logs "Init OK".
void kora_hal_clock_init(void);
// The 32.768 kHz crystal (LSE), for the real-time clock: when the backup domain does not keep it
// running already, switches it on and waits for it at most `timeout_us`. True when it is ready;
// `waited_ms` tells how long this call waited. Needs backup domain write access (PWR DBPR.DBP).
bool kora_hal_clock_lse_start(uint32_t timeout_us, uint32_t* waited_ms);
// HSI48, the random generator's kernel clock: switches it on and waits for it (at most 100 ms).
bool kora_hal_clock_hsi48_start(void);
// Any other clock crashes.
uint32_t kora_hal_clock_get_freq(KoraHalClockHw hw);
