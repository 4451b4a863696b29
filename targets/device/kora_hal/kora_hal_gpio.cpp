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

void set_field(stm32u5::Reg32& reg, uint32_t shift, uint32_t width, uint32_t value) {
    const uint32_t mask = ((1u << width) - 1u) << shift;
    reg = (reg & ~mask) | ((value << shift) & mask);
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
    set_field(regs->PUPDR, n * 2, 2, pull);
    set_field(regs->OSPEEDR, n * 2, 2, speed);
    // The pull holds in low-power modes too.
    set_bit(PWR->PULL[port].PUCR, n, pull == GpioPullUp);
    set_bit(PWR->PULL[port].PDCR, n, pull == GpioPullDown);
    if (mode >= GpioModeInterruptRise) {
        set_field(regs->MODER, n * 2, 2, 0);  // input
        set_field(EXTI->EXTICR[n / 4], (n % 4) * 8, 8, port);
        const bool interrupt = mode <= GpioModeInterruptRiseFall;
        const uint32_t edge = interrupt ? mode - GpioModeInterruptRise : mode - GpioModeEventRise;  // 0 rise, 1 fall, 2 both
        set_bit(EXTI->RTSR1, n, edge != 1);
        set_bit(EXTI->FTSR1, n, edge != 0);
        set_bit(interrupt ? EXTI->IMR1 : EXTI->EMR1, n, true);
    } else if (mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain) {
        kora_check(alt_fn < GpioAltFnUnused);
        set_field(regs->AFR[n / 8], (n % 8) * 4, 4, alt_fn);
        set_bit(regs->OTYPER, n, mode == GpioModeAltFunctionOpenDrain);
        set_field(regs->MODER, n * 2, 2, 2);
    } else {
        const uint32_t moder = mode == GpioModeInput ? 0 : mode == GpioModeAnalog ? 3 : 1;
        if (moder == 1) set_bit(regs->OTYPER, n, mode == GpioModeOutputOpenDrain);
        set_field(regs->MODER, n * 2, 2, moder);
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
    set_bit(EXTI->IMR1, n, unmasked);
}

}  // namespace

void kora_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback callback, void* context) {
    kora_check(gpio != nullptr && callback != nullptr);
    (void)port_index(gpio->port);
    const uint32_t n = pin_number(gpio->pin);
    KoraCriticalSection critical;
    kora_check(!gpio_interrupt[n].ready);
    gpio_interrupt[n] = {callback, context, true};
    set_bit(EXTI->IMR1, n, true);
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
    if ((EXTI->RPR1 & bit) != 0) {
        EXTI->RPR1 = bit;
        if (slot.ready) slot.callback(slot.context);
    }
    if ((EXTI->FPR1 & bit) != 0) {
        EXTI->FPR1 = bit;
        if (slot.ready) slot.callback(slot.context);
    }
}
