// Device start-up: the vector table at the start of the image and the reset handler. The main
// firmware loads the whole image (code and initialised data) into RAM at its link address and
// starts it there through this table, so only the statics need clearing before the C++ runtime
// and the image's entry run.
#include <stdint.h>

#include <utility>

#include "kernel_port.h"
#include "kora/core/check.h"
#include "kora/torvane.h"
#include "kora_hal/kora_hal_gpio.h"
#include "kora_hal/kora_hal_interrupt.h"
#include "kora_hal/kora_hal_os.h"
#include "stm32u5/stm32u5xx.h"
#include "stm32u5/memory_map.h"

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

using Vector = void (*)(void);

// What exception `number` (1 and up) runs; 0 for the reserved slots. Device interrupts go to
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
        case 8: case 9: case 10: case 13: return nullptr;  // reserved
        default: return Default_Handler;
    }
}

// Exceptions 1 and up; word 0 (the initial stack pointer) is placed before it by the linker
// script, from the memory map.
template <typename Numbers>
struct VectorTable;
template <int... N>
struct VectorTable<std::integer_sequence<int, N...>> {
    Vector entries[sizeof...(N)] = {handler_for(N + 1)...};
};

}  // namespace

__attribute__((section(".isr_vector"), used)) constinit const
    VectorTable<std::make_integer_sequence<int, 16 + STM32U5_IRQ_COUNT - 1>> torvane_vectors{};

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
