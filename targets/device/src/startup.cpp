// Device start-up: the vector table at the start of the image and the reset handler. The main
// firmware loads the whole image (code and initialised data) into RAM at its link address and
// starts it there through this table, so only the statics need clearing before the C++ runtime
// and the image's entry run.
#include <stdint.h>

#include "kernel_port.h"
#include "kora/core/check.h"
#include "kora/torvane.h"
#include "kora_hal/kora_hal_gpio.h"
#include "kora_hal/kora_hal_interrupt.h"
#include "kora_hal/kora_hal_os.h"
#include "stm32u5/stm32u5xx.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/vector_table.h"

extern "C" {
extern uint32_t __bss_start__[];
extern uint32_t __bss_end__[];
void __libc_init_array(void);

// The kernel port's exception entries (the Cortex-M33 port provides them).
void SVC_Handler(void);
void PendSV_Handler(void);

[[noreturn]] void Reset_Handler(void);
}

namespace {

// A core exception nothing here expects (secure fault, debug monitor).
extern "C" void Default_Handler(void) { kora_crash("Unhandled interrupt"); }

using stm32u5::Vector;

// What exception `number` (1 and up) runs. Device interrupts go to
// the board layer: the pin lines to their shared handler, every other one to the claim table
// (which crashes for an interrupt nobody claimed).
constexpr Vector handler_for(int number) {
    if (number >= 16 + EXTI0_IRQn && number < 16 + EXTI0_IRQn + 16) return kora_hal_gpio_line_entry;
    if (number >= 16) return kora_hal_interrupt_entry;
    switch (number) {
        case 1: return Reset_Handler;
        case 16 + NonMaskableInt_IRQn: return NMI_Handler;
        case 16 + HardFault_IRQn: return HardFault_Handler;
        case 16 + MemoryManagement_IRQn: return MemManage_Handler;
        case 16 + BusFault_IRQn: return BusFault_Handler;
        case 16 + UsageFault_IRQn: return UsageFault_Handler;
        case 16 + SVCall_IRQn: return SVC_Handler;
        case 16 + PendSV_IRQn: return PendSV_Handler;
        case 16 + SysTick_IRQn: return kora_hal_os_tick;
        default: return Default_Handler;
    }
}

}  // namespace

__attribute__((section(".isr_vector"), used)) constinit const
    stm32u5::VectorTable<handler_for, STM32U5_IRQ_COUNT> torvane_vectors{};

extern "C" void Reset_Handler(void) {
    for (uint32_t* word = __bss_start__; word < __bss_end__; ++word) *word = 0;
    // Full access to the FPU before the first floating-point instruction.
    SCB->CPACR = SCB->CPACR | (0xFu << 20);
    __DSB();
    __ISB();
    __libc_init_array();
    torvane_main();
    kora_crash("Image entry returned");
}

// The C runtime's entry, for tools that look for it; the image starts at Reset_Handler.
int main(void) { return torvane_main(); }
