#include "kora_hal/kora_hal_random.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/check.h"
#include "kora/core/mutex.h"
#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_clock.h"
#include "kora_hal/kora_hal_cortex.h"
#include "stm32u5/stm32u5xx.h"

namespace {

KoraMutex* random_mutex;
// After a seed error the generator's pipeline may still hold values drawn from the bad seed.
constexpr int kDiscardedAfterSeedError = 12;

uint32_t read_value() {
    for (;;) {
        const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(10000);
        while ((RNG->SR & (RNG_SR_DRDY | RNG_SR_SECS)) == 0) {
            kora_check(!kora_hal_cortex_timer_is_expired(timer));
            kora_hal_cortex_timer_spin(timer);
        }
        if ((RNG->SR & RNG_SR_SECS) == 0) return RNG->DR;
        RNG->SR = RNG->SR & ~RNG_SR_SEIS;
        for (int i = 0; i < kDiscardedAfterSeedError; ++i) (void)uint32_t(RNG->DR);
    }
}

}  // namespace

void kora_hal_random_init(void) {
    // The generator's kernel clock, HSI48, running and selected before the generator starts:
    // without it the generator never produces a value.
    kora_check(kora_hal_clock_hsi48_start(), "HSI48 not ready: the random generator has no clock");
    RCC->CCIPR2 = (RCC->CCIPR2 & ~RCC_CCIPR2_RNGSEL_Msk) | RCC_CCIPR2_RNGSEL(stm32u5::rcc::RNGSEL::HSI48);
    kora_hal_bus_enable(KoraHalBusRNG);
    random_mutex = kora_mutex_alloc(KoraMutexTypeNormal);
    srand(kora_hal_random_get());
}

uint32_t kora_hal_random_get(void) {
    kora_check(random_mutex != nullptr);
    kora_check(kora_mutex_acquire(random_mutex, KoraWaitForever) == KoraStatusOk);
    RNG->CR = RNG->CR | RNG_CR_RNGEN;
    const uint32_t value = read_value();
    RNG->CR = RNG->CR & ~RNG_CR_RNGEN;
    kora_check(kora_mutex_release(random_mutex) == KoraStatusOk);
    return value;
}

void kora_hal_random_fill_buf(uint8_t* buffer, size_t length) {
    kora_check(buffer != nullptr || length == 0);
    while (length > 0) {
        const uint32_t value = kora_hal_random_get();
        const size_t n = length < sizeof value ? length : sizeof value;
        memcpy(buffer, &value, n);
        buffer += n;
        length -= n;
    }
}
