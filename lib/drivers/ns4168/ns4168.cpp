#include "drivers/ns4168.h"

#include "kora/core/check.h"
#include "kora/core/memmgr.h"

struct Ns4168 {
    const GpioPin* enable;
};

Ns4168* ns4168_alloc(const GpioPin* enable) {
    kora_check(enable != nullptr);
    Ns4168* amplifier = static_cast<Ns4168*>(malloc(sizeof(Ns4168)));
    amplifier->enable = enable;
    return amplifier;
}

void ns4168_free(Ns4168* amplifier) {
    kora_check(amplifier != nullptr);
    free(amplifier);
}

void ns4168_init(Ns4168* amplifier) {
    kora_check(amplifier != nullptr);
    // Low before it becomes an output, so the amplifier never sees a glitch of "on".
    kora_hal_gpio_write(amplifier->enable, false);
    kora_hal_gpio_init_simple(amplifier->enable, GpioModeOutputPushPull);
}

void ns4168_set_enabled(Ns4168* amplifier, bool enabled) {
    kora_check(amplifier != nullptr);
    kora_hal_gpio_write(amplifier->enable, enabled);
}
