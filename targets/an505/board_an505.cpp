// The emulated Cortex-M33 test board (MPS2+ AN505 as qemu-system-arm models it): vector table,
// reset, console on the CMSDK UART, semihosting for the exit and the command line, and the few
// board calls the kernel and the runtime make that the STM32U5's drivers do not answer here.
// The core-level drivers (interrupt names and fault enables, MPU, heap region, tick) are the
// device's own, built into the test image beside this file.
#include <stdint.h>
#include <string.h>

#include "an505.h"
#include "an505_memory_map.h"
#include "FreeRTOS.h"
#include "kernel_port.h"
#include "kora/core/check.h"
#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_debug.h"
#include "kora_hal/kora_hal_os.h"
#include "stm32u5/core_cm33.h"
#include "stm32u5/vector_table.h"
#include "task.h"

extern "C" {
uint32_t SystemCoreClock = AN505_SYSCLK_HZ;
extern uint32_t __bss_start__[];
extern uint32_t __bss_end__[];
void __libc_init_array(void);
void SVC_Handler(void);
void PendSV_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
[[noreturn]] void Reset_Handler(void);
}

namespace {

// CMSDK APB UART registers.
struct Uart {
    volatile uint32_t DATA;
    volatile uint32_t STATE;  // bit 0: transmit buffer full
    volatile uint32_t CTRL;   // bit 0: transmitter enabled
    volatile uint32_t INTSTATUS;
    volatile uint32_t BAUDDIV;
};
Uart* const uart0 = reinterpret_cast<Uart*>(AN505_UART0_BASE);

// CMSDK APB timer registers: counts down from RELOAD at the core clock.
struct Timer {
    volatile uint32_t CTRL;  // bit 0: enabled, bit 3: interrupt enabled
    volatile uint32_t VALUE;
    volatile uint32_t RELOAD;
    volatile uint32_t INTSTATUS;  // write 1 to clear
};
Timer* const timer0 = reinterpret_cast<Timer*>(AN505_TIMER0_BASE);
Timer* const timer1 = reinterpret_cast<Timer*>(AN505_TIMER1_BASE);

// Arm semihosting: operation in r0, argument in r1, result in r0.
uint32_t semihosting(uint32_t operation, const void* argument) {
    register uint32_t r0 __asm("r0") = operation;
    register const void* r1 __asm("r1") = argument;
    __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}
constexpr uint32_t kSysGetCmdline = 0x15;
constexpr uint32_t kSysExit = 0x18;
constexpr uint32_t kApplicationExit = 0x20026;
constexpr uint32_t kRunTimeErrorUnknown = 0x20023;

char command_line[256];

struct IrqHandler {
    void (*handler)(void*);
    void* context;
    void run() const {
        if (handler == nullptr) kora_crash("Unhandled interrupt");
        handler(context);
    }
};
IrqHandler software_irq;
IrqHandler timer1_irq;

extern "C" void an505_software_irq_entry(void) { software_irq.run(); }
extern "C" void an505_timer1_entry(void) { timer1_irq.run(); }

void enable_irq(int irq) {
    NVIC_SetPriority(IRQn_Type(irq), configMAX_SYSCALL_INTERRUPT_PRIORITY >> (8 - kNvicPrioBits));
    NVIC_EnableIRQ(IRQn_Type(irq));
}

extern "C" void Default_Handler(void) { kora_crash("Unhandled interrupt"); }

using stm32u5::Vector;

constexpr Vector handler_for(int number) {
    if (number == 16 + AN505_SOFTWARE_IRQ) return an505_software_irq_entry;
    if (number == 16 + AN505_TIMER1_IRQ) return an505_timer1_entry;
    switch (number) {
        case 1: return Reset_Handler;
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
    stm32u5::VectorTable<handler_for, AN505_IRQ_COUNT> an505_vectors{};

extern "C" void Reset_Handler(void) {
    for (uint32_t* word = __bss_start__; word < __bss_end__; ++word) *word = 0;
    SCB->CPACR = SCB->CPACR | (0xFu << 20);
    __DSB();
    __ISB();
    uart0->BAUDDIV = 16;
    uart0->CTRL = 1;
    __libc_init_array();
    an505_main();
    kora_crash("Image entry returned");
}

void an505_console_write(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        while ((uart0->STATE & 1u) != 0) {
        }
        uart0->DATA = uint8_t(data[i]);
    }
}

void an505_console_puts(const char* text) { an505_console_write(text, strlen(text)); }

void an505_exit(bool success) {
    for (;;) semihosting(kSysExit, reinterpret_cast<const void*>(uintptr_t(success ? kApplicationExit : kRunTimeErrorUnknown)));
}

const char* an505_command_line(void) {
    const uint32_t block[2] = {uint32_t(uintptr_t(command_line)), sizeof(command_line)};
    if (semihosting(kSysGetCmdline, block) != 0) return "";
    // The first word is the image's own name.
    const char* words = strchr(command_line, ' ');
    return words != nullptr ? words + 1 : "";
}

void an505_set_software_irq(void (*handler)(void*), void* context) {
    software_irq = {handler, context};
    enable_irq(AN505_SOFTWARE_IRQ);
}

void an505_pend_software_irq(void) {
    NVIC->ISPR[AN505_SOFTWARE_IRQ / 32] = 1u << (AN505_SOFTWARE_IRQ % 32);
    __DSB();
    __ISB();
}

uint32_t an505_timer0_cycles(void) {
    if ((timer0->CTRL & 1u) == 0) {
        timer0->RELOAD = 0xFFFFFFFFu;
        timer0->VALUE = 0xFFFFFFFFu;
        timer0->CTRL = 1u;
    }
    return 0xFFFFFFFFu - timer0->VALUE;
}

void an505_set_timer1_irq(void (*handler)(void*), void* context) {
    timer1_irq = {handler, context};
    enable_irq(AN505_TIMER1_IRQ);
}

void an505_timer1_start(uint32_t cycles) {
    timer1->CTRL = 0;
    timer1->INTSTATUS = 1u;
    timer1->RELOAD = cycles;
    timer1->VALUE = cycles;
    timer1->CTRL = 1u | 8u;
}

void an505_timer1_stop(void) {
    timer1->CTRL = 0;
    timer1->INTSTATUS = 1u;
}

uint64_t an505_cycles(void) {
    const uint32_t per_tick = SystemCoreClock / configTICK_RATE_HZ;
    for (;;) {
        const TickType_t before = xTaskGetTickCount();
        const uint32_t value = SysTick->VAL;
        if (xTaskGetTickCount() == before && (SCB->ICSR & SCB_ICSR_PENDSTSET_Msk) == 0) {
            return uint64_t(before) * per_tick + (per_tick - 1 - value);
        }
    }
}

// ---- board calls the runtime makes -------------------------------------------------------------

// No cycle counter on this core model: a spin of about the right length.
void kora_hal_cortex_delay_us(uint32_t us) {
    for (uint32_t i = 0; i < us * (AN505_SYSCLK_HZ / 1000000u); ++i) __NOP();
}

// The board has no low-power modes that would stop the debug port.
void kora_hal_debug_enable(void) {}
