// The kernel's port to the Cortex-M33 (Armv8-M Mainline with the single-precision FPU).
//
// Tasks run privileged in thread mode on their own stack (PSP); handlers run on the main stack.
// A switched-out task keeps its whole context on its stack and the address of that context in
// the first word of its control block. Lowest address first:
//
//   PSPLIM, EXC_RETURN, r4-r11      saved by PendSV
//   s16-s31                          only when the task had a floating-point context
//   r0-r3, r12, lr, pc, xPSR         stacked by the core on exception entry
//   s0-s15, FPSCR, reserved          the same, lazily, when the task had a floating-point context
//
// Every task has its own stack limit (PSPLIM at the bottom of its stack) besides the MPU guard
// the board arms at each switch: a frame that would move the stack pointer below the stack
// faults before it writes anything.
#include <stdint.h>

#include "FreeRTOS.h"
#include "kernel_internal.h"
#include "kernel_port.h"
#include "stm32u5/core_cm33.h"
#include "task.h"

#if !defined(__ARM_ARCH_8M_MAIN__)
#error "the Cortex-M33 port builds for Armv8-M Mainline only"
#endif

namespace {

// Thread mode, process stack, standard frame, callee registers stacked by default. The security
// bits (S, ES) are taken from the handler's own EXC_RETURN when the task is entered, so the same
// image runs in the secure state (emulated board) and the non-secure one (STM32U5 without
// TrustZone).
constexpr uint32_t kInitialExcReturn = 0xFFFFFFBCu;
constexpr uint32_t kInitialXpsr = 0x01000000u;  // Thumb state
constexpr uint32_t kStackPaint = 0xA5A5A5A5u;

uint32_t cycles_per_tick() { return configCPU_CLOCK_HZ / configTICK_RATE_HZ; }

}  // namespace

extern "C" void vPortInitTaskContext(TaskHandle_t task, TaskFunction_t code, void* parameters) {
    TCB_t* tcb = task;
    // The procedure call standard wants an 8-byte aligned stack at every public interface.
    const uintptr_t top = uintptr_t(tcb->pxStack + tcb->ulStackDepth) & ~uintptr_t(7);
    const uintptr_t limit = (uintptr_t(tcb->pxStack) + 7) & ~uintptr_t(7);
    auto* sp = reinterpret_cast<uint32_t*>(top);
    *--sp = kInitialXpsr;
    *--sp = uint32_t(uintptr_t(code)) & ~1u;                   // pc
    *--sp = uint32_t(uintptr_t(&vPortTaskReturned));           // lr: a body that returns
    for (int i = 0; i < 4; ++i) *--sp = 0;                     // r12, r3, r2, r1
    *--sp = uint32_t(uintptr_t(parameters));                   // r0
    for (int r = 11; r >= 4; --r) *--sp = 0;                   // r11 ... r4
    *--sp = kInitialExcReturn;
    *--sp = uint32_t(limit);                                   // PSPLIM
    *pvPortTaskContext(task) = sp;
}

// The memory of a deleted task belongs to whoever created it; nothing of it stays with the port.
extern "C" void vPortReleaseTaskContext(TaskHandle_t) {}

extern "C" __attribute__((naked)) void PendSV_Handler(void) {
    __asm volatile(
        "   mrs     r0, psp                 \n"
        "   isb                             \n"
        "   ldr     r2, =pxCurrentTCB       \n"
        "   ldr     r1, [r2]                \n"
        "   tst     lr, #0x10               \n"  // FType clear: the task has an FP context
        "   it      eq                      \n"
        "   vstmdbeq r0!, {s16-s31}         \n"  // also completes the lazy save of s0-s15
        "   mrs     r2, psplim              \n"
        "   mov     r3, lr                  \n"
        "   stmdb   r0!, {r2-r11}           \n"
        "   str     r0, [r1]                \n"
        "   mov     r4, lr                  \n"  // the handler's EXC_RETURN, for its security bits
        "   mov     r0, %0                  \n"
        "   msr     basepri, r0             \n"
        "   dsb                             \n"
        "   isb                             \n"
        "   bl      vTaskSwitchContext      \n"
        // Entered with r4 = the handler's EXC_RETURN (SVC_Handler starts the first task here).
        "port_cm33_restore_task:            \n"
        "   mov     r0, #0                  \n"
        "   msr     basepri, r0             \n"
        "   and     r12, r4, #0x41          \n"
        "   ldr     r2, =pxCurrentTCB       \n"
        "   ldr     r1, [r2]                \n"
        "   ldr     r0, [r1]                \n"
        "   ldmia   r0!, {r2-r11}           \n"
        "   msr     psplim, r2              \n"
        "   orr     r3, r3, r12             \n"
        "   tst     r3, #0x10               \n"
        "   it      eq                      \n"
        "   vldmiaeq r0!, {s16-s31}         \n"
        "   msr     psp, r0                 \n"
        "   isb                             \n"
        "   bx      r3                      \n"
        "   .ltorg                          \n" ::"i"(configMAX_SYSCALL_INTERRUPT_PRIORITY));
}

// The first task starts from here (vPortStartScheduler's svc). The main stack is handed back to
// the handlers whole: nothing on it is needed again.
extern "C" __attribute__((naked)) void SVC_Handler(void) {
    __asm volatile(
        "   ldr     r0, =0xE000ED08         \n"  // VTOR: word 0 of the table is the initial MSP
        "   ldr     r0, [r0]                \n"
        "   ldr     r0, [r0]                \n"
        "   msr     msp, r0                 \n"
        "   mov     r4, lr                  \n"
        "   b       port_cm33_restore_task  \n"
        "   .ltorg                          \n");
}

extern "C" void vPortStartScheduler(void) {
    NVIC_SetPriority(PendSV_IRQn, configKERNEL_INTERRUPT_PRIORITY >> (8 - kNvicPrioBits));
    NVIC_SetPriority(SysTick_IRQn, configKERNEL_INTERRUPT_PRIORITY >> (8 - kNvicPrioBits));
    // Interrupts save the FP registers only for a task that used them, and only once a handler
    // uses them itself.
    FPU->FPCCR = FPU->FPCCR | FPU_FPCCR_ASPEN_Msk | FPU_FPCCR_LSPEN_Msk;
    SysTick->CTRL = 0;
    SysTick->LOAD = cycles_per_tick() - 1;
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    vPortResetCriticalNesting();
    // The svc runs at once (its priority is above the kernel's ceiling, which is still raised).
    __asm volatile(
        "   cpsie   i                       \n"
        "   cpsie   f                       \n"
        "   dsb                             \n"
        "   isb                             \n"
        "   svc     0                       \n"
        "   nop                             \n" ::: "memory");
    vPortHalt("scheduler start returned");
}

// Tickless idle: the tick stops and one SysTick period covers the whole expected idle time (as
// far as the 24-bit counter reaches); on waking, the ticks that passed are stepped at once.
extern "C" void vPortSuppressTicksAndSleep(TickType_t expected_idle_ticks) {
    const uint32_t per_tick = cycles_per_tick();
    const uint32_t max_ticks = SysTick_LOAD_RELOAD_Msk / per_tick;
    const uint32_t ticks = expected_idle_ticks > max_ticks ? max_ticks : expected_idle_ticks;

    __disable_irq();
    __DSB();
    __ISB();
    if (eTaskConfirmSleepModeStatus() == eAbortSleep) {
        __enable_irq();
        return;
    }
    constexpr uint32_t kStopped = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk;
    SysTick->CTRL = kStopped;
    const uint32_t left = SysTick->VAL;
    if ((SCB->ICSR & SCB_ICSR_PENDSTSET_Msk) != 0 || ticks == 0) {
        // A tick is already due: no sleep, the counter goes on where it stopped.
        SysTick->CTRL = kStopped | SysTick_CTRL_ENABLE_Msk;
        __enable_irq();
        return;
    }
    // The current tick still has `first` cycles to go; the sleep ends at the expected tick.
    const uint32_t first = left != 0 ? left : per_tick;
    const uint32_t reload = first + (ticks - 1) * per_tick - 1;
    SysTick->LOAD = reload;
    SysTick->VAL = 0;
    SysTick->CTRL = kStopped | SysTick_CTRL_ENABLE_Msk;

    __DSB();
    __WFI();
    __ISB();

    // Interrupts are still masked: whatever woke the core has not run yet.
    const uint32_t ctrl = SysTick->CTRL;  // reading clears COUNTFLAG
    SysTick->CTRL = kStopped;
    const uint32_t counted = reload - SysTick->VAL;
    TickType_t stepped;
    uint32_t to_next_tick;
    if ((ctrl & SysTick_CTRL_COUNTFLAG_Msk) != 0) {
        // The whole period passed; the pending tick interrupt counts its last tick. `counted`
        // is what went by since (the wake's own latency).
        stepped = ticks - 1;
        to_next_tick = counted < per_tick - 1 ? per_tick - counted : per_tick;
    } else {
        // Another interrupt woke the core: step the whole ticks that passed, counted from the
        // last tick before the sleep, and let the next one come at its usual boundary.
        const uint32_t since_tick = (per_tick - first) + counted;
        stepped = since_tick / per_tick;
        to_next_tick = per_tick - since_tick % per_tick;
    }
    // A boundary that is only a cycle away is taken as passed (a reload of 0 would stop the
    // counter).
    if (to_next_tick < 2) {
        ++stepped;
        to_next_tick += per_tick;
    }
    SysTick->LOAD = to_next_tick - 1;
    SysTick->VAL = 0;
    SysTick->CTRL = kStopped | SysTick_CTRL_ENABLE_Msk;
    SysTick->LOAD = per_tick - 1;  // from the next reload on
    if (stepped > 0) vTaskStepTick(stepped);
    __enable_irq();
}

extern "C" uint32_t ulPortStackHighWaterMark(TaskHandle_t task, uint32_t stack_words) {
    // The kernel paints a new task's stack; the stack grows down towards pxStack.
    const auto* words = reinterpret_cast<const uint32_t*>(static_cast<TCB_t*>(task)->pxStack);
    uint32_t untouched = 0;
    while (untouched < stack_words && words[untouched] == kStackPaint) ++untouched;
    return untouched;
}

extern "C" void vPortHalt(const char* reason) {
    __disable_irq();
    pcPortHaltReason = reason != nullptr ? reason : "halted";
    // With a debugger attached every resume stops at the breakpoint again; without one a
    // breakpoint would escalate to a fault, so the core only sleeps.
    const bool debugger = (CoreDebug->DHCSR & CoreDebug_DHCSR_C_DEBUGEN_Msk) != 0;
    for (;;) {
        if (debugger) __BKPT();
        __WFI();
    }
}
