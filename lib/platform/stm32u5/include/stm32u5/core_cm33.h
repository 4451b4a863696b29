// Cortex-M33 core: system control space blocks (SCB, SysTick, NVIC, DWT, debug control) and the
// core instructions the firmware uses, with the names of the architecture's programmer model.
//
// On the device the instructions are inline assembly; in the simulation they are calls into the
// simulated CPU, which keeps PRIMASK, BASEPRI, IPSR and the interrupt controller's state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/reg.h"

// Exception and interrupt numbers as the NVIC functions take them: core exceptions are negative,
// device interrupts count from 0. The exception number (IPSR) is IRQn + 16.
enum IRQn_Type : int16_t {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SecureFault_IRQn = -9,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
};

// The STM32U5 implements 4 priority bits, held in the top of each priority byte.
inline constexpr unsigned kNvicPrioBits = 4;

struct SCB_Type {
    stm32u5::Reg32 CPUID;
    stm32u5::Reg32 ICSR;
    stm32u5::Reg32 VTOR;
    stm32u5::Reg32 AIRCR;
    stm32u5::Reg32 SCR;
    stm32u5::Reg32 CCR;
    stm32u5::Reg8 SHPR[12];
    stm32u5::Reg32 SHCSR;
    stm32u5::Reg32 CFSR;
    stm32u5::Reg32 HFSR;
    stm32u5::Reg32 DFSR;
    stm32u5::Reg32 MMFAR;
    stm32u5::Reg32 BFAR;
    stm32u5::Reg32 AFSR;
    uint32_t RESERVED0[18];
    stm32u5::Reg32 CPACR;  // coprocessor access: CP10/CP11 (the FPU) at bits 20-23
};
static_assert(offsetof(SCB_Type, SHPR) == 0x18 && offsetof(SCB_Type, CFSR) == 0x28 &&
              offsetof(SCB_Type, AFSR) == 0x3C && offsetof(SCB_Type, CPACR) == 0x88);

struct SysTick_Type {
    stm32u5::Reg32 CTRL;
    stm32u5::Reg32 LOAD;
    stm32u5::Reg32 VAL;
    stm32u5::Reg32 CALIB;
};
static_assert(offsetof(SysTick_Type, CALIB) == 0x0C);

struct NVIC_Type {
    stm32u5::Reg32 ISER[16];
    uint32_t RESERVED0[16];
    stm32u5::Reg32 ICER[16];
    uint32_t RESERVED1[16];
    stm32u5::Reg32 ISPR[16];
    uint32_t RESERVED2[16];
    stm32u5::Reg32 ICPR[16];
    uint32_t RESERVED3[16];
    stm32u5::Reg32 IABR[16];
    uint32_t RESERVED4[16];
    stm32u5::Reg32 ITNS[16];
    uint32_t RESERVED5[16];
    stm32u5::Reg8 IPR[496];
    uint32_t RESERVED6[580];
    stm32u5::Reg32 STIR;
};
static_assert(offsetof(NVIC_Type, ICER) == 0x80 && offsetof(NVIC_Type, ISPR) == 0x100 &&
              offsetof(NVIC_Type, IPR) == 0x300 && offsetof(NVIC_Type, STIR) == 0xE00);

// Armv8-M memory protection unit (8 regions; attributes by index into MAIR0/1).
struct MPU_Type {
    stm32u5::Reg32 TYPE;  // 0xE000ED90
    stm32u5::Reg32 CTRL;
    stm32u5::Reg32 RNR;
    stm32u5::Reg32 RBAR;
    stm32u5::Reg32 RLAR;
    uint32_t RESERVED0[7];
    stm32u5::Reg32 MAIR0;  // 0xE000EDC0
    stm32u5::Reg32 MAIR1;
};
static_assert(offsetof(MPU_Type, RLAR) == 0x10 && offsetof(MPU_Type, MAIR0) == 0x30);

inline constexpr uint32_t MPU_CTRL_ENABLE_Msk = 1u << 0;
inline constexpr uint32_t MPU_CTRL_PRIVDEFENA_Msk = 1u << 2;
inline constexpr uint32_t MPU_RBAR_XN_Msk = 1u << 0;
inline constexpr uint32_t MPU_RBAR_AP_Pos = 1;  // 0 read/write privileged, 2 read-only privileged
inline constexpr uint32_t MPU_RLAR_EN_Msk = 1u << 0;

struct DWT_Type {
    stm32u5::Reg32 CTRL;
    stm32u5::Reg32 CYCCNT;
};

// Floating-point context control: automatic and lazy state preservation on exception entry.
struct FPU_Type {
    stm32u5::Reg32 FPCCR;  // 0xE000EF34
    stm32u5::Reg32 FPCAR;
    stm32u5::Reg32 FPDSCR;
};

struct CoreDebug_Type {
    stm32u5::Reg32 DHCSR;
    stm32u5::Reg32 DCRSR;
    stm32u5::Reg32 DCRDR;
    stm32u5::Reg32 DEMCR;
};

inline constexpr uint32_t SCS_BASE = 0xE000E000u;
inline constexpr uint32_t SysTick_BASE = SCS_BASE + 0x0010u;
inline constexpr uint32_t NVIC_BASE = SCS_BASE + 0x0100u;
inline constexpr uint32_t SCB_BASE = SCS_BASE + 0x0D00u;
inline constexpr uint32_t CoreDebug_BASE = 0xE000EDF0u;
inline constexpr uint32_t DWT_BASE = 0xE0001000u;
inline constexpr uint32_t MPU_BASE = 0xE000ED90u;
inline constexpr uint32_t FPU_BASE = 0xE000EF34u;

#define SCB STM32U5_BLOCK(SCB_Type, SCB_BASE)
#define SysTick STM32U5_BLOCK(SysTick_Type, SysTick_BASE)
#define NVIC STM32U5_BLOCK(NVIC_Type, NVIC_BASE)
#define MPU STM32U5_BLOCK(MPU_Type, MPU_BASE)
#define DWT STM32U5_BLOCK(DWT_Type, DWT_BASE)
#define CoreDebug STM32U5_BLOCK(CoreDebug_Type, CoreDebug_BASE)
#define FPU STM32U5_BLOCK(FPU_Type, FPU_BASE)

inline constexpr uint32_t SCB_ICSR_PENDSVSET_Msk = 1u << 28;
inline constexpr uint32_t SCB_ICSR_PENDSVCLR_Msk = 1u << 27;
inline constexpr uint32_t SCB_ICSR_PENDSTSET_Msk = 1u << 26;
inline constexpr uint32_t SCB_ICSR_PENDSTCLR_Msk = 1u << 25;
inline constexpr uint32_t SCB_ICSR_VECTACTIVE_Msk = 0x1FFu;
inline constexpr uint32_t SCB_SHCSR_MEMFAULTENA_Msk = 1u << 16;
inline constexpr uint32_t SCB_SHCSR_BUSFAULTENA_Msk = 1u << 17;
inline constexpr uint32_t SCB_SHCSR_USGFAULTENA_Msk = 1u << 18;
inline constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;
inline constexpr uint32_t SCB_AIRCR_SYSRESETREQ_Msk = 1u << 2;
inline constexpr uint32_t SysTick_CTRL_ENABLE_Msk = 1u << 0;
inline constexpr uint32_t SysTick_CTRL_TICKINT_Msk = 1u << 1;
inline constexpr uint32_t SysTick_CTRL_CLKSOURCE_Msk = 1u << 2;
inline constexpr uint32_t SysTick_CTRL_COUNTFLAG_Msk = 1u << 16;
inline constexpr uint32_t SysTick_LOAD_RELOAD_Msk = 0x00FFFFFFu;
inline constexpr uint32_t DWT_CTRL_CYCCNTENA_Msk = 1u << 0;
inline constexpr uint32_t CoreDebug_DHCSR_C_DEBUGEN_Msk = 1u << 0;
inline constexpr uint32_t FPU_FPCCR_ASPEN_Msk = 1u << 31;
inline constexpr uint32_t FPU_FPCCR_LSPEN_Msk = 1u << 30;
inline constexpr uint32_t CoreDebug_DEMCR_TRCENA_Msk = 1u << 24;

// ---- core instructions -----------------------------------------------------------------------

#if defined(TORVANE_HOST)
extern "C" {
uint32_t sim_cpu_get_ipsr(void);
uint32_t sim_cpu_get_primask(void);
void sim_cpu_set_primask(uint32_t value);
uint32_t sim_cpu_get_basepri(void);
void sim_cpu_set_basepri(uint32_t value);
void sim_cpu_wfi(void);
void sim_cpu_bkpt(void);
void sim_cpu_spin(uint32_t max_cycles);
void sim_cpu_work(uint32_t kind, uint32_t bytes);
[[noreturn]] void sim_cpu_start_image(uint32_t vector_table);
}
inline uint32_t __get_IPSR(void) { return sim_cpu_get_ipsr(); }
inline uint32_t __get_PRIMASK(void) { return sim_cpu_get_primask(); }
inline void __disable_irq(void) { sim_cpu_set_primask(1); }
inline void __enable_irq(void) { sim_cpu_set_primask(0); }
inline uint32_t __get_BASEPRI(void) { return sim_cpu_get_basepri(); }
inline void __set_BASEPRI(uint32_t value) { sim_cpu_set_basepri(value); }
inline void __WFI(void) { sim_cpu_wfi(); }
// A turn of a spin-wait loop that only time or a peripheral can end, for at most `max_cycles`
// more: the simulated core lets time run to the next event (or those cycles) at once.
inline void __SPIN_HINT(uint32_t max_cycles) { sim_cpu_spin(max_cycles); }
// `bytes` went through a data-path loop of `kind`: the simulated core, whose computation takes
// no device time of its own, may charge what the loop takes on the device.
inline void __WORK_HINT(uint32_t kind, uint32_t bytes) { sim_cpu_work(kind, bytes); }
inline void __BKPT(void) { sim_cpu_bkpt(); }
// Starts the image whose vector table is at `vector_table`: its stack pointer and entry. The
// simulated core has no foreign code to run, so the run ends there.
[[noreturn]] inline void __START_IMAGE(uint32_t vector_table) { sim_cpu_start_image(vector_table); }
inline void __DSB(void) {}
inline void __ISB(void) {}
inline void __DMB(void) {}
inline void __NOP(void) {}
// The simulated core has no general registers to show: they read as 0 in crash reports.
#define __STORE_R0_R11(destination)                             \
    do {                                                        \
        for (int r_ = 0; r_ < 12; ++r_) (destination)[r_] = 0u; \
    } while (0)
#else
inline uint32_t __get_IPSR(void) {
    uint32_t r;
    __asm volatile("mrs %0, ipsr" : "=r"(r));
    return r;
}
inline uint32_t __get_PRIMASK(void) {
    uint32_t r;
    __asm volatile("mrs %0, primask" : "=r"(r)::"memory");
    return r;
}
inline void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }
inline void __enable_irq(void) { __asm volatile("cpsie i" ::: "memory"); }
inline uint32_t __get_BASEPRI(void) {
    uint32_t r;
    __asm volatile("mrs %0, basepri" : "=r"(r));
    return r;
}
inline void __set_BASEPRI(uint32_t value) { __asm volatile("msr basepri, %0" ::"r"(value) : "memory"); }
inline void __WFI(void) { __asm volatile("wfi"); }
// The spin-wait hint instruction; the bound matters only to the simulated core.
inline void __SPIN_HINT(uint32_t) { __asm volatile("yield"); }
// The loop itself takes its time on the device.
inline void __WORK_HINT(uint32_t, uint32_t) {}
inline void __BKPT(void) { __asm volatile("bkpt 0"); }
[[noreturn]] inline void __START_IMAGE(uint32_t vector_table) {
    const uint32_t* vectors = reinterpret_cast<const uint32_t*>(vector_table);
    __asm volatile("msr msp, %0\n bx %1" ::"r"(vectors[0]), "r"(vectors[1]) : "memory");
    __builtin_unreachable();
}
inline void __DSB(void) { __asm volatile("dsb 0xF" ::: "memory"); }
inline void __ISB(void) { __asm volatile("isb 0xF" ::: "memory"); }
inline void __DMB(void) { __asm volatile("dmb 0xF" ::: "memory"); }
inline void __NOP(void) { __asm volatile("nop"); }
// Stores r0-r11 as they are where the macro stands (a macro, so no call clobbers them first).
#define __STORE_R0_R11(destination) __asm volatile("stmia %0, {r0-r11}" ::"r"(destination) : "memory")
#endif

// ---- NVIC helpers ----------------------------------------------------------------------------

inline void NVIC_EnableIRQ(IRQn_Type irq) {
    if (irq >= 0) NVIC->ISER[unsigned(irq) >> 5] = 1u << (unsigned(irq) & 31u);
}
inline void NVIC_DisableIRQ(IRQn_Type irq) {
    if (irq >= 0) NVIC->ICER[unsigned(irq) >> 5] = 1u << (unsigned(irq) & 31u);
}
inline bool NVIC_GetEnableIRQ(IRQn_Type irq) {
    return irq >= 0 && (NVIC->ISER[unsigned(irq) >> 5] & (1u << (unsigned(irq) & 31u))) != 0;
}
inline void NVIC_SetPendingIRQ(IRQn_Type irq) {
    if (irq >= 0) NVIC->ISPR[unsigned(irq) >> 5] = 1u << (unsigned(irq) & 31u);
}
inline void NVIC_ClearPendingIRQ(IRQn_Type irq) {
    if (irq >= 0) NVIC->ICPR[unsigned(irq) >> 5] = 1u << (unsigned(irq) & 31u);
}
inline bool NVIC_GetPendingIRQ(IRQn_Type irq) {
    return irq >= 0 && (NVIC->ISPR[unsigned(irq) >> 5] & (1u << (unsigned(irq) & 31u))) != 0;
}
// Priority 0 (most urgent) … 15 (least), as the NVIC's preemption priority.
inline void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
    const uint8_t value = uint8_t((priority << (8u - kNvicPrioBits)) & 0xFFu);
    if (irq >= 0) {
        NVIC->IPR[unsigned(irq)] = value;
    } else {
        SCB->SHPR[(unsigned(irq) & 0xFu) - 4u] = value;
    }
}
inline uint32_t NVIC_GetPriority(IRQn_Type irq) {
    const uint8_t value = irq >= 0 ? uint8_t(NVIC->IPR[unsigned(irq)])
                                   : uint8_t(SCB->SHPR[(unsigned(irq) & 0xFu) - 4u]);
    return uint32_t(value) >> (8u - kNvicPrioBits);
}
[[noreturn]] inline void NVIC_SystemReset(void) {
    __DSB();
    SCB->AIRCR = SCB_AIRCR_VECTKEY | SCB_AIRCR_SYSRESETREQ_Msk;
    __DSB();
    for (;;) __NOP();
}
