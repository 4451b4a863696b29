#include "kora_hal/kora_hal_clock.h"

#include "kora/core/check.h"
#include "kora/core/log.h"
#include "kora_hal/kora_hal_cortex.h"
#include "stm32u5/stm32u5_enums.h"
#include "stm32u5/stm32u5xx.h"

extern "C" {
uint32_t SystemCoreClock = MSIS_RESET_VALUE;
}

namespace {

constexpr const char* kTag = "KoraHalClock";
constexpr uint32_t kTickHz = 1000;
constexpr uint32_t kFlashLatency = 4;

// PLL1: 16 MHz / 2 = 8 MHz in, x40 = 320 MHz, R / 2 = 160 MHz for the core.
constexpr uint32_t kPll1M = 2, kPll1N = 40, kPll1R = 2;
// PLL2: 8 MHz in, x48 = 384 MHz, P / 17 = 22.588 MHz for the audio block (44.1 kHz x 512),
// Q / 8 = 48 MHz for the SD/MMC host.
constexpr uint32_t kPll2M = 2, kPll2N = 48, kPll2P = 17, kPll2Q = 8;
constexpr uint32_t kPllInputRange8To16MHz = 3;

// The oscillators but the 32.768 kHz crystal start within milliseconds.
constexpr uint32_t kOscillatorTimeoutUs = 100000;

template <typename Ready>
bool wait_for(Ready ready, uint32_t timeout_us) {
    const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(timeout_us);
    while (!ready()) {
        if (kora_hal_cortex_timer_is_expired(timer)) return ready();
        kora_hal_cortex_timer_spin(timer);
    }
    return true;
}

template <typename Ready>
void wait_until(Ready ready) {
    // One that never starts is a board fault.
    kora_check(wait_for(ready, kOscillatorTimeoutUs));
}

void start_tick() {
    SysTick->CTRL = 0;
    SysTick->LOAD = SystemCoreClock / kTickHz - 1;
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
}

uint32_t pll_config(uint32_t m) {
    return 3u /* HSE */ | (kPllInputRange8To16MHz << RCC_PLL1CFGR_PLL1RGE_Pos) | ((m - 1) << RCC_PLL1CFGR_PLL1M_Pos);
}

}  // namespace

void kora_hal_clock_init_early(void) {
    FLASH->ACR = FLASH->ACR | FLASH_ACR_PRFTEN;
    ICACHE->CR = ICACHE->CR | ICACHE_CR_EN;
    SystemCoreClock = MSIS_RESET_VALUE;
    start_tick();
}

void kora_hal_clock_init(void) {
    // Voltage range 1 with the booster, then the wait states the new clock needs.
    PWR->VOSR = (PWR->VOSR & ~(3u << PWR_VOSR_VOS_Pos)) | (3u << PWR_VOSR_VOS_Pos) | PWR_VOSR_BOOSTEN;
    wait_until([] { return (PWR->VOSR & (PWR_VOSR_VOSRDY | PWR_VOSR_BOOSTRDY)) == (PWR_VOSR_VOSRDY | PWR_VOSR_BOOSTRDY); });
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | kFlashLatency;
    kora_check((FLASH->ACR & FLASH_ACR_LATENCY_Msk) == kFlashLatency);

    RCC->CR = RCC->CR | RCC_CR_HSEON;
    wait_until([] { return (RCC->CR & RCC_CR_HSERDY) != 0; });
    // HSI16 is the PD sink's kernel clock (UCPD1 has no other); its dividers count from 16 MHz.
    RCC->CR = RCC->CR | RCC_CR_HSION;
    wait_until([] { return (RCC->CR & RCC_CR_HSIRDY) != 0; });

    RCC->PLL1CFGR = pll_config(kPll1M) | RCC_PLL1CFGR_PLL1REN;
    RCC->PLL1DIVR = ((kPll1N - 1) << RCC_PLL1DIVR_PLL1N_Pos) | ((kPll1R - 1) << RCC_PLL1DIVR_PLL1R_Pos) |
                    (1u << RCC_PLL1DIVR_PLL1P_Pos) | (1u << RCC_PLL1DIVR_PLL1Q_Pos);
    RCC->PLL2CFGR = pll_config(kPll2M) | RCC_PLL1CFGR_PLL1PEN | RCC_PLL1CFGR_PLL1QEN;
    RCC->PLL2DIVR = ((kPll2N - 1) << RCC_PLL1DIVR_PLL1N_Pos) | ((kPll2P - 1) << RCC_PLL1DIVR_PLL1P_Pos) |
                    ((kPll2Q - 1) << RCC_PLL1DIVR_PLL1Q_Pos) | (1u << RCC_PLL1DIVR_PLL1R_Pos);
    RCC->CR = RCC->CR | RCC_CR_PLL1ON | RCC_CR_PLL2ON;
    wait_until([] { return (RCC->CR & (RCC_CR_PLL1RDY | RCC_CR_PLL2RDY)) == (RCC_CR_PLL1RDY | RCC_CR_PLL2RDY); });

    // The tick stops while the clock changes so that no tick comes at the wrong rate.
    SysTick->CTRL = 0;
    RCC->CFGR1 = (RCC->CFGR1 & ~RCC_CFGR1_SW_Msk) | 3u;
    wait_until([] { return (RCC->CFGR1 & RCC_CFGR1_SWS_Msk) == (3u << RCC_CFGR1_SWS_Pos); });
    SystemCoreClock = kora_hal_clock_core_hz;
    start_tick();
    RCC->CR = RCC->CR | RCC_CR_CSSON;  // a failing crystal raises the non-maskable interrupt
    // SAI1's kernel clock: PLL2 P. The 48 MHz clock (ICLK): PLL2 Q, and the SD/MMC hosts on it.
    RCC->CCIPR2 = (RCC->CCIPR2 & ~((7u << RCC_CCIPR2_SAI1SEL_Pos) | RCC_CCIPR2_SDMMCSEL)) | (0u << RCC_CCIPR2_SAI1SEL_Pos);
    RCC->CCIPR1 = (RCC->CCIPR1 & ~(3u << RCC_CCIPR1_ICLKSEL_Pos)) | (1u << RCC_CCIPR1_ICLKSEL_Pos);
    KORA_LOG_I(kTag, "Init OK");
}

bool kora_hal_clock_lse_start(uint32_t timeout_us, uint32_t* waited_ms) {
    *waited_ms = 0;
    if ((RCC->BDCR & RCC_BDCR_LSERDY) != 0) return true;  // kept running by the backup domain
    const uint32_t start = DWT->CYCCNT;
    RCC->BDCR = RCC->BDCR | RCC_BDCR_LSEON;
    const bool ready = wait_for([] { return (RCC->BDCR & RCC_BDCR_LSERDY) != 0; }, timeout_us);
    *waited_ms = (DWT->CYCCNT - start) / (SystemCoreClock / 1000u);
    return ready;
}

bool kora_hal_clock_hsi48_start(void) {
    RCC->CR = RCC->CR | RCC_CR_HSI48ON;
    return wait_for([] { return (RCC->CR & RCC_CR_HSI48RDY) != 0; }, kOscillatorTimeoutUs);
}

uint32_t kora_hal_clock_get_freq(KoraHalClockHw hw) {
    kora_check(hw == KoraHalClockHwSAI1 || hw == KoraHalClockHwSdMmc12);
    kora_check((RCC->CR & RCC_CR_PLL2RDY) != 0);
    return HSE_VALUE / kPll2M * kPll2N / (hw == KoraHalClockHwSAI1 ? kPll2P : kPll2Q);
}
