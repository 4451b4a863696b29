// The kernel's hooks into the board: its tick and its idle sleep.
#pragma once

// The kernel's exceptions at the lowest level.
void kora_hal_os_init(void);
// The tick interrupt: runs the kernel's tick handler once the scheduler has started.
extern "C" void kora_hal_os_tick(void);
