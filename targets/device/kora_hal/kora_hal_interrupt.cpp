#include "kora_hal/kora_hal_interrupt.h"

#include "kora/core/check.h"
#include "kora/core/critical.h"
#include "kora/core/kernel.h"
#include "kora/core/log.h"
#include "stm32u5/stm32u5xx.h"

namespace {

constexpr const char* kTag = "KoraHalInterrupt";
constexpr int kNoIrq = -1;

constexpr int irq_of(unsigned id) {
    if (id == KoraHalInterruptIdSdMmc1) return SDMMC1_IRQn;
    if (id <= KoraHalInterruptIdGPDMA1Channel15) return GPDMA1_IRQn(id - KoraHalInterruptIdGPDMA1Channel0);
    if (id <= KoraHalInterruptIdLPDMA1Channel3) return LPDMA1_Channel0_IRQn + int(id - KoraHalInterruptIdLPDMA1Channel0);
    switch (id) {
        case KoraHalInterruptIdDMA2D: return DMA2D_IRQn;
        case KoraHalInterruptIdUsart1: return USART1_IRQn;
        case KoraHalInterruptIdUsart2: return USART2_IRQn;
        case KoraHalInterruptIdUsart3: return USART3_IRQn;
        case KoraHalInterruptIdUsart6: return USART6_IRQn;
        case KoraHalInterruptIdUart4: return UART4_IRQn;
        case KoraHalInterruptIdUart5: return UART5_IRQn;
        case KoraHalInterruptIdRcc: return RCC_IRQn;
        case KoraHalInterruptIdLPUART1: return LPUART1_IRQn;
        case KoraHalInterruptIdLPTIM1: return LPTIM1_IRQn;
        case KoraHalInterruptIdLPTIM1 + 1: return LPTIM2_IRQn;
        case KoraHalInterruptIdLPTIM1 + 2: return LPTIM3_IRQn;
        case KoraHalInterruptIdLPTIM4: return LPTIM4_IRQn;
        case KoraHalInterruptIdUCPD1: return UCPD1_IRQn;
        case KoraHalInterruptIdUSBHS: return OTG_HS_IRQn;
        case KoraHalInterruptIdTIM5: return TIM5_IRQn;
        default: return kNoIrq;  // the GPU2D pair
    }
}

// Device interrupt -> claimable id, for the shared entry point.
struct IdOfIrq {
    int8_t id[STM32U5_IRQ_COUNT];
    constexpr IdOfIrq() : id{} {
        for (int i = 0; i < STM32U5_IRQ_COUNT; ++i) id[i] = -1;
        for (unsigned i = 0; i < KoraHalInterruptIdMax; ++i) {
            if (irq_of(i) != kNoIrq) id[irq_of(i)] = int8_t(i);
        }
    }
};
constexpr IdOfIrq id_of_irq{};

struct Slot {
    KoraHalInterruptISR isr;
    void* context;
};
Slot kora_hal_interrupt_isr[KoraHalInterruptIdMax];

bool valid_priority(KoraHalInterruptPriority priority) {
    return (priority >= KoraHalInterruptPriorityLowest && priority <= KoraHalInterruptPriorityHighest) ||
           priority == KoraHalInterruptPriorityKamiSama;
}

// This chip's device interrupts (the STM32U59x/5Ax vector table); null where the line is
// reserved on this part.
const char* const device_interrupt_names[STM32U5_IRQ_COUNT] = {
    "WWDG", "PVD_PVM", "RTC", "RTC_S", "TAMP", "RAMCFG", "FLASH", "FLASH_S", "GTZC", "RCC", "RCC_S",
    "EXTI0", "EXTI1", "EXTI2", "EXTI3", "EXTI4", "EXTI5", "EXTI6", "EXTI7", "EXTI8", "EXTI9", "EXTI10",
    "EXTI11", "EXTI12", "EXTI13", "EXTI14", "EXTI15", "IWDG", "SAES",
    "GPDMA1_Channel0", "GPDMA1_Channel1", "GPDMA1_Channel2", "GPDMA1_Channel3", "GPDMA1_Channel4",
    "GPDMA1_Channel5", "GPDMA1_Channel6", "GPDMA1_Channel7",
    "ADC1_2", "DAC1", "FDCAN1_IT0", "FDCAN1_IT1", "TIM1_BRK", "TIM1_UP", "TIM1_TRG_COM", "TIM1_CC",
    "TIM2", "TIM3", "TIM4", "TIM5", "TIM6", "TIM7", "TIM8_BRK", "TIM8_UP", "TIM8_TRG_COM", "TIM8_CC",
    "I2C1_EV", "I2C1_ER", "I2C2_EV", "I2C2_ER", "SPI1", "SPI2", "USART1", "USART2", "USART3", "UART4",
    "UART5", "LPUART1", "LPTIM1", "LPTIM2", "TIM15", "TIM16", "TIM17", "COMP", "OTG_HS", "CRS", "FMC",
    "OCTOSPI1", "PWR_S3WU", "SDMMC1", "SDMMC2",
    "GPDMA1_Channel8", "GPDMA1_Channel9", "GPDMA1_Channel10", "GPDMA1_Channel11", "GPDMA1_Channel12",
    "GPDMA1_Channel13", "GPDMA1_Channel14", "GPDMA1_Channel15",
    "I2C3_EV", "I2C3_ER", "SAI1", "SAI2", "TSC", "AES", "RNG", "FPU", "HASH", "PKA", "LPTIM3", "SPI3",
    "I2C4_ER", "I2C4_EV", "MDF1_FLT0", "MDF1_FLT1", "MDF1_FLT2", "MDF1_FLT3", "UCPD1", "ICACHE",
    "OTFDEC1", "OTFDEC2", "LPTIM4", "DCACHE1", "ADF1", "ADC4",
    "LPDMA1_Channel0", "LPDMA1_Channel1", "LPDMA1_Channel2", "LPDMA1_Channel3",
    "DMA2D", "DCMI_PSSI", "OCTOSPI2", "MDF1_FLT4", "MDF1_FLT5", "CORDIC", "FMAC", "LSECSSD", "USART6",
    "I2C5_ER", "I2C5_EV", "I2C6_ER", "I2C6_EV", "HSPI1",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // graphics blocks this part lacks
    "DCACHE2", nullptr, nullptr,
};

const char* const core_exception_names[16] = {
    nullptr,      nullptr,    "NMI",     "HardFault", "MemMgmt", "BusFault", "UsageFault", nullptr,
    nullptr,      nullptr,    nullptr,   "SVC",       "DebugMon", nullptr,   "PendSV",     "SysTick",
};

}  // namespace

int32_t kora_hal_interrupt_get_irq(KoraHalInterruptId id) {
    kora_check(id < KoraHalInterruptIdMax);
    return irq_of(id);
}

void kora_hal_interrupt_set_isr_ex(KoraHalInterruptId id, KoraHalInterruptPriority priority, KoraHalInterruptISR isr,
                                   void* context) {
    kora_check(id < KoraHalInterruptIdMax);
    kora_check(valid_priority(priority));
    const int irq = irq_of(id);
    KoraCriticalSection critical;
    if (isr != nullptr) {
        kora_check(kora_hal_interrupt_isr[id].isr == nullptr);
        kora_hal_interrupt_isr[id] = {isr, context};
        if (irq != kNoIrq) {
            NVIC_ClearPendingIRQ(IRQn_Type(irq));
            NVIC_SetPriority(IRQn_Type(irq), uint32_t(10 - priority));
            NVIC_EnableIRQ(IRQn_Type(irq));
        }
    } else {
        if (irq != kNoIrq) {
            NVIC_DisableIRQ(IRQn_Type(irq));
            NVIC_ClearPendingIRQ(IRQn_Type(irq));
        }
        kora_hal_interrupt_isr[id] = {nullptr, nullptr};
    }
}

void kora_hal_interrupt_set_isr(KoraHalInterruptId id, KoraHalInterruptISR isr, void* context) {
    kora_hal_interrupt_set_isr_ex(
        id, kora_kernel_is_running() ? KoraHalInterruptPriorityNormal : KoraHalInterruptPriorityKamiSama, isr, context);
}

extern "C" void kora_hal_interrupt_entry(void) {
    const int irq = int(__get_IPSR()) - 16;
    const int id = irq >= 0 && irq < STM32U5_IRQ_COUNT ? id_of_irq.id[irq] : -1;
    if (id < 0) kora_crash("Unhandled interrupt");
    const Slot slot = kora_hal_interrupt_isr[id];
    if (slot.isr == nullptr) kora_crash("Unhandled interrupt");
    slot.isr(slot.context);
}

extern "C" void NMI_Handler(void) {
    if ((RCC->CIFR & RCC_CIFR_CSSF) != 0) {
        RCC->CICR = RCC_CICR_CSSC;
        KORA_LOG_E(kTag, "HSE CSS fired: resetting system");
        NVIC_SystemReset();
    }
}

void kora_hal_interrupt_init(void) {
    NVIC_SetPriority(PendSV_IRQn, 15);
    NVIC_SetPriority(FPU_IRQn, 15);
    SCB->SHCSR = SCB->SHCSR | SCB_SHCSR_MEMFAULTENA_Msk | SCB_SHCSR_BUSFAULTENA_Msk | SCB_SHCSR_USGFAULTENA_Msk;
    KORA_LOG_I(kTag, "Init OK");
}

const char* kora_hal_interrupt_get_name(uint32_t exception_number) {
    if (exception_number < 16) return core_exception_names[exception_number];
    if (exception_number - 16 < STM32U5_IRQ_COUNT) return device_interrupt_names[exception_number - 16];
    return nullptr;
}
