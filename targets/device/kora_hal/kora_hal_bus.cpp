#include "kora_hal/kora_hal_bus.h"

#include "kora_hal_bus_switches.h"

#include "kora/core/check.h"
#include "kora/core/critical.h"
#include "stm32u5/stm32u5xx.h"

namespace {

// Enable registers by offset; each reset register sits 0x28 below its enable register.
enum Group : uint8_t {
    Ahb1 = offsetof(RCC_TypeDef, AHB1ENR), Ahb2 = offsetof(RCC_TypeDef, AHB2ENR1), Ahb2b = offsetof(RCC_TypeDef, AHB2ENR2),
    Ahb3 = offsetof(RCC_TypeDef, AHB3ENR), Apb1 = offsetof(RCC_TypeDef, APB1ENR1), Apb1b = offsetof(RCC_TypeDef, APB1ENR2),
    Apb2 = offsetof(RCC_TypeDef, APB2ENR), Apb3 = offsetof(RCC_TypeDef, APB3ENR)
};
constexpr uint32_t kResetOffset = 0x28;
static_assert(offsetof(RCC_TypeDef, AHB1ENR) - offsetof(RCC_TypeDef, AHB1RSTR) == kResetOffset &&
              offsetof(RCC_TypeDef, APB3ENR) - offsetof(RCC_TypeDef, APB3RSTR) == kResetOffset);

struct Switch {
    Group group;
    uint8_t bit;
    // Not every block has a reset bit (RM0456, RCC chapter): the flash interface, the backup
    // SRAM, the power controller, the USB PHY and the RTC's APB interface have an enable bit
    // only, and the bit in their place in the reset register is reserved (reads 0).
    bool resettable = true;
};
constexpr bool kNoReset = false;

constexpr Switch kSwitches[KoraHalBusMax] = {
    // GPDMA1 … BKPSRAM
    {Ahb1, RCC_AHB1ENR_GPDMA1EN_Pos}, {Ahb1, RCC_AHB1ENR_FLASHEN_Pos, kNoReset}, {Ahb1, RCC_AHB1ENR_CRCEN_Pos},
    {Ahb1, RCC_AHB1ENR_DMA2DEN_Pos}, {Ahb1, RCC_AHB1ENR_BKPSRAMEN_Pos, kNoReset},
    // GPIOA … GPIOG
    {Ahb2, RCC_AHB2ENR1_GPIOAEN_Pos}, {Ahb2, RCC_AHB2ENR1_GPIOBEN_Pos}, {Ahb2, RCC_AHB2ENR1_GPIOCEN_Pos},
    {Ahb2, RCC_AHB2ENR1_GPIODEN_Pos}, {Ahb2, RCC_AHB2ENR1_GPIOEEN_Pos}, {Ahb2, RCC_AHB2ENR1_GPIOFEN_Pos},
    {Ahb2, RCC_AHB2ENR1_GPIOGEN_Pos},
    // GPIOH … SDMMC1
    {Ahb2, RCC_AHB2ENR1_GPIOHEN_Pos}, {Ahb2, RCC_AHB2ENR1_GPIOIEN_Pos}, {Ahb2, RCC_AHB2ENR1_USB_OTG_HSEN_Pos},
    {Ahb2, RCC_AHB2ENR1_USB_OTG_HS_PHYEN_Pos, kNoReset}, {Ahb2, RCC_AHB2ENR1_RNGEN_Pos},
    {Ahb2, RCC_AHB2ENR1_SDMMC1EN_Pos},
    // PWR, LPDMA1
    {Ahb3, RCC_AHB3ENR_PWREN_Pos, kNoReset}, {Ahb3, RCC_AHB3ENR_LPDMA1EN_Pos},
    // TIM2 … I2C1
    {Apb1, RCC_APB1ENR1_TIM2EN_Pos}, {Apb1, RCC_APB1ENR1_SPI2EN_Pos}, {Apb1, RCC_APB1ENR1_USART2EN_Pos},
    {Apb1, RCC_APB1ENR1_USART3EN_Pos}, {Apb1, RCC_APB1ENR1_UART4EN_Pos}, {Apb1, RCC_APB1ENR1_UART5EN_Pos},
    {Apb1, RCC_APB1ENR1_I2C1EN_Pos},
    // I2C2, USART6, UCPD1
    {Apb1, RCC_APB1ENR1_I2C2EN_Pos}, {Apb1, RCC_APB1ENR1_USART6EN_Pos}, {Apb1b, RCC_APB1ENR2_UCPD1EN_Pos},
    // TIM1 … SAI1
    {Apb2, RCC_APB2ENR_TIM1EN_Pos}, {Apb2, RCC_APB2ENR_SPI1EN_Pos}, {Apb2, RCC_APB2ENR_USART1EN_Pos},
    {Apb2, RCC_APB2ENR_SAI1EN_Pos},
    // SYSCFG … RTCAPB
    {Apb3, RCC_APB3ENR_SYSCFGEN_Pos}, {Apb3, RCC_APB3ENR_LPUART1EN_Pos}, {Apb3, RCC_APB3ENR_I2C3EN_Pos},
    {Apb3, RCC_APB3ENR_LPTIM1EN_Pos}, {Apb3, RCC_APB3ENR_RTCAPBEN_Pos, kNoReset},
    // TIM5 … OCTOSPI1
    {Apb1, RCC_APB1ENR1_TIM5EN_Pos}, {Apb2, RCC_APB2ENR_TIM8EN_Pos}, {Ahb2, RCC_AHB2ENR1_OCTOSPIMEN_Pos},
    {Ahb2b, RCC_AHB2ENR2_OCTOSPI1EN_Pos},
};

constexpr bool is_apb(Group group) { return group == Apb1 || group == Apb1b || group == Apb2 || group == Apb3; }

stm32u5::Reg32& rcc_word(uint32_t offset) {
    return *reinterpret_cast<stm32u5::Reg32*>(reinterpret_cast<uint8_t*>(RCC) + offset);
}

const Switch& switch_of(KoraHalBus bus) {
    kora_check(bus < 100);
    kora_check(bus < KoraHalBusMax);
    return kSwitches[bus];
}

}  // namespace

void kora_hal_bus_init_early(void) {
    KoraCriticalSection critical;
    for (const Switch& s : kSwitches) {
        if (!is_apb(s.group)) continue;
        rcc_word(s.group) = rcc_word(s.group) & ~(1u << s.bit);
        if (s.resettable) rcc_word(s.group - kResetOffset) = rcc_word(s.group - kResetOffset) | (1u << s.bit);
    }
}

void kora_hal_bus_enable(KoraHalBus bus) {
    const Switch& s = switch_of(bus);
    const uint32_t bit = 1u << s.bit;
    KoraCriticalSection critical;
    if (is_apb(s.group)) {
        kora_check((rcc_word(s.group) & bit) == 0);
        kora_check(!s.resettable || (rcc_word(s.group - kResetOffset) & bit) != 0);
    }
    rcc_word(s.group) = rcc_word(s.group) | bit;
    (void)uint32_t(rcc_word(s.group));  // the clock is running once the write has landed
    if (s.resettable) rcc_word(s.group - kResetOffset) = rcc_word(s.group - kResetOffset) & ~bit;
}

void kora_hal_bus_disable(KoraHalBus bus) {
    const Switch& s = switch_of(bus);
    const uint32_t bit = 1u << s.bit;
    KoraCriticalSection critical;
    rcc_word(s.group) = rcc_word(s.group) & ~bit;
    if (is_apb(s.group) && s.resettable) rcc_word(s.group - kResetOffset) = rcc_word(s.group - kResetOffset) | bit;
}

void kora_hal_bus_reset(KoraHalBus bus) {
    const Switch& s = switch_of(bus);
    const uint32_t bit = 1u << s.bit;
    kora_check(s.resettable);
    KoraCriticalSection critical;
    rcc_word(s.group - kResetOffset) = rcc_word(s.group - kResetOffset) | bit;
    rcc_word(s.group - kResetOffset) = rcc_word(s.group - kResetOffset) & ~bit;
}

bool kora_hal_bus_is_enabled(KoraHalBus bus) {
    const Switch& s = switch_of(bus);
    return (rcc_word(s.group) & (1u << s.bit)) != 0;
}

KoraHalBusSwitch kora_hal_bus_switch(KoraHalBus bus) {
    const Switch& s = switch_of(bus);
    return {uint16_t(s.group), s.bit, s.resettable};
}
