#include "kora/core/check.h"

#include "FreeRTOS.h"
#include "kernel_port.h"
#include "kora/core/log.h"
#include "kora/core/memmgr_heap.h"
#include "kora_hal/kora_hal_debug.h"
#include "kora_hal/kora_hal_interrupt.h"
#include "stm32u5/core_cm33.h"
#include "task.h"

extern "C" {
uint32_t __kora_check_registers[13];
const char* __kora_check_message;
// Set by the first crash; read by the device's crash entry.
bool kora_crash_entered;
}

namespace {


const char* message_text(const char* message) {
    switch (reinterpret_cast<uintptr_t>(message)) {
        case 0: return "Fatal Error";
        case 1: return "kora_assert failed";
        case 2: return "kora_check failed";
        default: return message;
    }
}

#if !defined(__arm__)
// The simulated core has no registers of its own to show: the slots read as zero, lr is the
// caller.
void capture_registers(void* caller) {
    __STORE_R0_R11(__kora_check_registers);
    __kora_check_registers[12] = uint32_t(reinterpret_cast<uintptr_t>(caller));
}
#endif

void write_context(bool isr) {
    if (isr) {
        const uint32_t exception = __get_IPSR() & 0x1FFu;
        kora_log_puts("[ISR ");
        const char* name = kora_hal_interrupt_get_name(exception);
        if (name != nullptr) {
            kora_log_puts(name);
        } else {
            kora_log_putu32(exception);
        }
        kora_log_puts("] ");
        return;
    }
    kora_log_puts("[");
    TaskHandle_t task = xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED ? nullptr : xTaskGetCurrentTaskHandle();
    kora_log_puts(task != nullptr ? pcTaskGetName(task) : "main");
    kora_log_puts("] ");
}

}  // namespace

extern "C" __attribute__((weak)) void kora_crash_handler(void) {
    kora_log_puts("No additional crash handler defined.\r\n");
}

// The report after the registers are stored (the device's entry stores them itself).
extern "C" [[noreturn]] void kora_crash_report(const char* message);

#if defined(__arm__)
// The crash entry stores r0-r11 and lr before any compiled code can touch them, so the report
// shows the registers as the caller left them; a crash inside the report keeps the first one's.
// The message comes in r12 and waits on the stack while r12 serves as the address register.
extern "C" __attribute__((naked)) void __kora_crash_implementation(const char*) {
    __asm volatile(
        "   cpsid   i                           \n"
        "   push    {r12}                       \n"
        "   ldr     r12, =kora_crash_entered    \n"
        "   ldrb    r12, [r12]                  \n"
        "   cmp     r12, #0                     \n"
        "   bne     1f                          \n"
        "   ldr     r12, =__kora_check_registers\n"
        "   stmia   r12!, {r0-r11}              \n"
        "   str     lr, [r12]                   \n"
        "1: pop     {r0}                        \n"
        "   b       kora_crash_report           \n"
        "   .ltorg                              \n");
}

// Puts the caller's r0-r11 back for a debugger and stops for good: with one attached every
// resume stops at the breakpoint again, without one the core only sleeps.
extern "C" __attribute__((naked, noreturn)) void kora_crash_halt(uint32_t /*debugger*/) {
    __asm volatile(
        "   mov     lr, r0                      \n"
        "   ldr     r12, =__kora_check_registers\n"
        "   ldmia   r12, {r0-r11}               \n"
        "1: cmp     lr, #0                      \n"
        "   beq     2f                          \n"
        "   bkpt    0                           \n"
        "2: wfi                                 \n"
        "   b       1b                          \n"
        "   .ltorg                              \n");
}
#else
extern "C" void __kora_crash_implementation(const char* message) {
    __disable_irq();
    if (!kora_crash_entered) capture_registers(__builtin_return_address(0));
    kora_crash_report(message);
}
#endif

extern "C" void kora_crash_report(const char* message) {
    __disable_irq();
    // A check failing inside the report cannot be reported: stop with the first one.
    if (kora_crash_entered) vPortHalt(message_text(__kora_check_message));
    kora_crash_entered = true;
    __kora_check_message = message;
    const char* text = message_text(message);
    kora_log_enter_crash_mode();
    const bool isr = __get_IPSR() != 0;

    kora_log_puts("\r\n\033[0;31m[CRASH]");
    write_context(isr);
    kora_log_puts(text);
    for (uint32_t i = 0; i < 12; ++i) {
        kora_log_puts("\r\n\tr");
        kora_log_putu32(i);
        kora_log_puts(" : ");
        kora_log_puthex32(__kora_check_registers[i]);
    }
    kora_log_puts("\r\n\tlr : ");
    kora_log_puthex32(__kora_check_registers[12]);
    if (!isr) {
        kora_log_puts("\r\n\tstack watermark: ");
        const bool tasks = xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
        kora_log_putu32(tasks ? uint32_t(uxTaskGetStackHighWaterMark(nullptr) * 4) : 0);
    }
    kora_log_puts("\r\n\t     heap total: ");
    kora_log_putu32(uint32_t(memmgr_heap_region_size()));
    kora_log_puts("\r\n\t      heap free: ");
    kora_log_putu32(uint32_t(xPortGetFreeHeapSize()));
    kora_log_puts("\r\n\t heap watermark: ");
    kora_log_putu32(uint32_t(xPortGetMinimumEverFreeHeapSize()));
    kora_log_puts("\r\n\n");
    kora_crash_handler();
    const bool debugger = (CoreDebug->DHCSR & CoreDebug_DHCSR_C_DEBUGEN_Msk) != 0;
    kora_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    kora_log_puts("\033[0m\r\n");
    kora_hal_debug_enable();
#if defined(__arm__)
    pcPortHaltReason = text;
    kora_crash_halt(debugger ? 1u : 0u);
#else
    (void)debugger;
    vPortHalt(text);
#endif
}

// ---- fault exceptions ---------------------------------------------------------------------------

namespace {

struct FaultBit {
    uint32_t mask;
    const char* line;
};

void write_fault_bits(const char* header, uint32_t status, const FaultBit* bits, size_t count) {
    kora_log_puts(header);
    for (size_t i = 0; i < count; ++i) {
        if (status & bits[i].mask) kora_log_puts(bits[i].line);
    }
}

void write_fault_address(uint32_t address) {
    kora_log_puts(" -- at 0x");
    kora_log_puthex32(address);
    kora_log_puts("\r\n");
}

}  // namespace

extern "C" void HardFault_Handler(void) { kora_crash("HardFault"); }

extern "C" void MemManage_Handler(void) {
    const uint32_t cfsr = SCB->CFSR;
    static constexpr FaultBit bits[] = {
        {1u << 5, " - lazy stacking for exception entry\r\n"}, {1u << 4, " - stacking for exception entry\r\n"},
        {1u << 3, " - unstacking for exception return\r\n"},   {1u << 1, " - data access violation\r\n"},
        {1u << 0, " - instruction access violation\r\n"},
    };
    write_fault_bits("\r\n\033[0;31mMem fault:\r\n", cfsr, bits, 5);
    if (cfsr & (1u << 7)) {
        const uint32_t address = SCB->MMFAR;
        write_fault_address(address);
        kora_log_puts(address < 0x100000u ? " -- NULL pointer dereference" : " -- MPU fault, possibly stack overflow");
    }
    kora_log_puts("\033[0m\r\n");
    kora_crash("MemManage");
}

extern "C" void BusFault_Handler(void) {
    const uint32_t cfsr = SCB->CFSR >> 8;
    static constexpr FaultBit bits[] = {
        {1u << 5, " - lazy stacking for exception entry\r\n"}, {1u << 4, " - stacking for exception entry\r\n"},
        {1u << 3, " - unstacking for exception return\r\n"},   {1u << 2, " - imprecise data access\r\n"},
        {1u << 1, " - precise data access\r\n"},               {1u << 0, " - instruction\r\n"},
    };
    write_fault_bits("\r\n\033[0;31mBus fault:\r\n", cfsr, bits, 6);
    if (cfsr & (1u << 7)) {
        const uint32_t address = SCB->BFAR;
        write_fault_address(address);
        if (address == 0) kora_log_puts(" -- NULL pointer dereference");
    }
    kora_log_puts("\033[0m\r\n");
    kora_crash("BusFault");
}

extern "C" void UsageFault_Handler(void) {
    const uint32_t cfsr = SCB->CFSR >> 16;
    static constexpr FaultBit bits[] = {
        {1u << 9, " - division by zero\r\n"}, {1u << 8, " - unaligned access\r\n"},
        {1u << 4, " - stack overflow\r\n"},   {1u << 3, " - no coprocessor\r\n"},
        {1u << 2, " - invalid PC\r\n"},       {1u << 1, " - invalid state\r\n"},
        {1u << 0, " - undefined instruction\r\n"},
    };
    write_fault_bits("\r\n\033[0;31mUsage fault\r\n", cfsr, bits, 7);
    kora_log_puts("\033[0m");
    kora_crash("UsageFault");
}

extern "C" void FPU_IRQHandler(void) { kora_crash("FpuFault"); }

// The C library's assertion hook (newlib, linked with --wrap on the device): the failed
// expression is the crash text.
extern "C" void __wrap___assert_func(const char*, int, const char*, const char* expression) {
    kora_crash(expression != nullptr ? expression : "assert");
}

// The host C library's assertion hook: the simulation's firmware archives have their references
// to it renamed to this one (cmake/firmware_host_symbols.txt). Unused on the device.
extern "C" void kora_host_assert_fail(const char* expression, const char* file, unsigned line, const char* function) {
    __wrap___assert_func(file, int(line), function, expression);
}

// The kernel's assertions end here once the runtime is linked in.
extern "C" void vAssertCalled(const char*, int) { kora_crash("FreeRTOS Assert"); }
extern "C" void vKernelMisuse(const char* what) { kora_crash(what); }
