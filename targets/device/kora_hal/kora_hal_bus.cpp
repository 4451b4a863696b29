#include "kora_hal/kora_hal_bus.h"

#include "kora_hal_bus_switches.h"

#include "kora/core/check.h"
#include "kora/core/critical.h"
#include "stm32u5/stm32u5xx.h"

namespace {

// Enable registers by offset; each reset register sits 0x28 below its enable register.
enum Group : uint8_t {
    Ahb1 = 0x88, Ahb2 = 0x8C, Ahb2b = 0x90, Ahb3 = 0x94, Apb1 = 0x9C, Apb1b = 0xA0, Apb2 = 0xA4, Apb3 = 0xA8
};
constexpr uint32_t kResetOffset = 0x28;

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
    {Ahb1, 0},  {Ahb1, 8, kNoReset},  {Ahb1, 12}, {Ahb1, 18}, {Ahb1, 28, kNoReset},       // GPDMA1 … BKPSRAM
    {Ahb2, 0},  {Ahb2, 1},  {Ahb2, 2},  {Ahb2, 3},  {Ahb2, 4},  {Ahb2, 5},  {Ahb2, 6},  // GPIOA … GPIOG
    {Ahb2, 7},  {Ahb2, 8},  {Ahb2, 14}, {Ahb2, 15, kNoReset}, {Ahb2, 18}, {Ahb2, 27},   // GPIOH … SDMMC1
    {Ahb3, 2, kNoReset},  {Ahb3, 9},                                                    // PWR, LPDMA1
    {Apb1, 0},  {Apb1, 14}, {Apb1, 17}, {Apb1, 18}, {Apb1, 19}, {Apb1, 20}, {Apb1, 21}, // TIM2 … I2C1
    {Apb1, 22}, {Apb1, 25}, {Apb1b, 23},                                                // I2C2, USART6, UCPD1
    {Apb2, 11}, {Apb2, 12}, {Apb2, 14}, {Apb2, 21},                                     // TIM1 … SAI1
    {Apb3, 1},  {Apb3, 6},  {Apb3, 7},  {Apb3, 11}, {Apb3, 21, kNoReset},               // SYSCFG … RTCAPB
    {Apb1, 3},  {Apb2, 13}, {Ahb2, 21}, {Ahb2b, 4},                                     // TIM5 … OCTOSPI1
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
