// The emulated Cortex-M33 test board: its console, the host's exit and command line, a
// device interrupt pended from software, and the core's clock as an instruction count.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Writes to UART0, which the emulator shows on its standard output.
void an505_console_write(const char* data, size_t size);
void an505_console_puts(const char* text);

// Ends the emulator run: exit status 0 when `success`, else 1.
[[noreturn]] void an505_exit(bool success);

// The words the run was started with after the image's name ("-append"); empty when none.
const char* an505_command_line(void);

// Runs `handler` in handler mode at the kernel's highest interrupt-safe priority each time the
// board's software interrupt is pended (an505_pend_software_irq).
void an505_set_software_irq(void (*handler)(void* context), void* context);
void an505_pend_software_irq(void);

// The board's CMSDK timers, clocked like the core: TIMER0 runs free from the first call on
// (cycles, wrapping at 2^32); TIMER1 interrupts once, `cycles` after it is started, and runs
// `handler` in handler mode (it must stop the timer).
uint32_t an505_timer0_cycles(void);
void an505_set_timer1_irq(void (*handler)(void* context), void* context);
void an505_timer1_start(uint32_t cycles);
void an505_timer1_stop(void);

// Core clock cycles since the scheduler's tick started, exact to the cycle (the tick count and
// the SysTick counter read together). Under the emulator's instruction counting (-icount
// shift=0) one instruction takes 1 ns: 50 instructions per cycle of the 20 MHz clock.
uint64_t an505_cycles(void);
inline constexpr uint32_t kAn505InstructionsPerCycle = 50;

// The image's entry, called by the reset handler with the C++ runtime set up.
void an505_main(void);
