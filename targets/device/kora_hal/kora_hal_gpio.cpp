#include "kora_hal/kora_hal_gpio.h"

#include "kora/core/check.h"
#include "kora/core/critical.h"

namespace {

// Port index 0 (A) … 8 (I); a pointer outside the board's ports crashes.
uint32_t port_index(const GPIO_TypeDef* port) {
    GPIO_TypeDef* const ports[] = {GPIOA, GPIOB, GPIOC, GPIOD, GPIOE, GPIOF, GPIOG, GPIOH, GPIOI};
    for (uint32_t i = 0; i < sizeof ports / sizeof ports[0]; ++i) {
        if (ports[i] == port) return i;
    }
    kora_crash();
}

uint32_t pin_number(uint16_t pin) {
    kora_check(pin != 0 && (pin & (pin - 1)) == 0);
    return uint32_t(__builtin_ctz(pin));
}

using namespace stm32u5;

template <typename V>
void set_field(Reg32& reg, Field<V> field, V value) {
    reg = field.with(reg, value);
}

void set_bit(stm32u5::Reg32& reg, uint32_t bit, bool value) {
    reg = value ? (reg | (1u << bit)) : (reg & ~(1u << bit));
}

}  // namespace

void kora_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    kora_check(gpio != nullptr);
    const uint32_t port = port_index(gpio->port);
    const uint32_t n = pin_number(gpio->pin);
    kora_check(mode <= GpioModeEventRiseFall && pull <= GpioPullDown && speed <= GpioSpeedVeryHigh);
    GPIO_TypeDef* regs = gpio->port;
    KoraCriticalSection critical;
    constexpr gpio::PUPDR kPulls[] = {gpio::PUPDR::Floating, gpio::PUPDR::PullUp, gpio::PUPDR::PullDown};
    constexpr gpio::OSPEEDR kSpeeds[] = {gpio::OSPEEDR::LowSpeed, gpio::OSPEEDR::MediumSpeed, gpio::OSPEEDR::HighSpeed,
                                         gpio::OSPEEDR::VeryHighSpeed};
    set_field(regs->PUPDR, GPIO_PUPDR_PUPDR[n], kPulls[pull]);
    set_field(regs->OSPEEDR, GPIO_OSPEEDR_OSPEEDR[n], kSpeeds[speed]);
    // The pull holds in low-power modes too.
    set_bit(PWR->PUCR(port), n, pull == GpioPullUp);
    set_bit(PWR->PDCR(port), n, pull == GpioPullDown);
    const gpio::OT output_type =
        mode == GpioModeAltFunctionOpenDrain || mode == GpioModeOutputOpenDrain ? gpio::OT::OpenDrain : gpio::OT::PushPull;
    if (mode >= GpioModeInterruptRise) {
        set_field(regs->MODER, GPIO_MODER_MODER[n], gpio::MODER::Input);
        set_field(EXTI->EXTICR[n / 4], EXTI_EXTICR_EXTI[n % 4], port);
        const bool interrupt = mode <= GpioModeInterruptRiseFall;
        const uint32_t edge = interrupt ? mode - GpioModeInterruptRise : mode - GpioModeEventRise;  // 0 rise, 1 fall, 2 both
        set_bit(EXTI->RTSR(0), n, edge != 1);
        set_bit(EXTI->FTSR(0), n, edge != 0);
        set_bit(interrupt ? EXTI->IMR(0) : EXTI->EMR(0), n, true);
    } else if (mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain) {
        kora_check(alt_fn < GpioAltFnUnused);
        set_field(regs->AFR[n / 8], GPIO_AFR_AFR[n % 8], uint32_t(alt_fn));
        set_field(regs->OTYPER, GPIO_OTYPER_OT[n], output_type);
        set_field(regs->MODER, GPIO_MODER_MODER[n], gpio::MODER::Alternate);
    } else {
        const gpio::MODER moder = mode == GpioModeInput    ? gpio::MODER::Input
                                  : mode == GpioModeAnalog ? gpio::MODER::Analog
                                                           : gpio::MODER::Output;
        if (moder == gpio::MODER::Output) set_field(regs->OTYPER, GPIO_OTYPER_OT[n], output_type);
        set_field(regs->MODER, GPIO_MODER_MODER[n], moder);
    }
}

void kora_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    kora_check(mode != GpioModeAltFunctionPushPull && mode != GpioModeAltFunctionOpenDrain);
    kora_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFnUnused);
}

void kora_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
    kora_hal_gpio_init(gpio, mode, GpioPullNo, GpioSpeedLow);
}

void kora_hal_gpio_write(const GpioPin* gpio, bool state) {
    kora_check(gpio != nullptr);
    (void)port_index(gpio->port);
    gpio->port->BSRR = state ? uint32_t(gpio->pin) : uint32_t(gpio->pin) << 16;
}

bool kora_hal_gpio_read(const GpioPin* gpio) {
    kora_check(gpio != nullptr);
    (void)port_index(gpio->port);
    return (gpio->port->IDR & gpio->pin) != 0;
}

namespace {

struct LineSlot {
    GpioExtiCallback callback;
    void* context;
    bool ready;
};
LineSlot gpio_interrupt[16];

void set_mask(const GpioPin* gpio, bool unmasked) {
    kora_check(gpio != nullptr);
    (void)port_index(gpio->port);
    const uint32_t n = pin_number(gpio->pin);
    KoraCriticalSection critical;
    set_bit(EXTI->IMR(0), n, unmasked);
}

}  // namespace

void kora_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback callback, void* context) {
    kora_check(gpio != nullptr && callback != nullptr);
    (void)port_index(gpio->port);
    const uint32_t n = pin_number(gpio->pin);
    KoraCriticalSection critical;
    kora_check(!gpio_interrupt[n].ready);
    gpio_interrupt[n] = {callback, context, true};
    set_bit(EXTI->IMR(0), n, true);
}

void kora_hal_gpio_enable_int_callback(const GpioPin* gpio) { set_mask(gpio, true); }

void kora_hal_gpio_disable_int_callback(const GpioPin* gpio) { set_mask(gpio, false); }

void kora_hal_gpio_remove_int_callback(const GpioPin* gpio) {
    set_mask(gpio, false);
    KoraCriticalSection critical;
    gpio_interrupt[pin_number(gpio->pin)] = {nullptr, nullptr, false};
}

void kora_hal_gpio_init_lines(void) {
    for (unsigned line = 0; line < 16; ++line) {
        NVIC_SetPriority(EXTI_IRQn(line), 10);
        NVIC_EnableIRQ(EXTI_IRQn(line));
    }
}

extern "C" void kora_hal_gpio_line_entry(void) {
    const uint32_t line = __get_IPSR() - 16 - uint32_t(EXTI0_IRQn);
    kora_check(line < 16);
    const uint32_t bit = 1u << line;
    const LineSlot slot = gpio_interrupt[line];
    if ((EXTI->RPR(0) & bit) != 0) {
        EXTI->RPR(0) = bit;
        if (slot.ready) slot.callback(slot.context);
    }
    if ((EXTI->FPR(0) & bit) != 0) {
        EXTI->FPR(0) = bit;
        if (slot.ready) slot.callback(slot.context);
    }
}
