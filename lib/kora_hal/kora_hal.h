// Board bring-up, in the order start-up needs it.
#pragma once

// Before the scheduler: cycle counter, reset clock and tick, peripheral clocks held in reset, DMA,
// pins, the kernel's exceptions, the SPI and I2C buses, the real-time clock, the boot record
// (and the log level it selects).
void kora_hal_init_early(void);
// In the Init thread: the rest of the board.
void kora_hal_init(void);
