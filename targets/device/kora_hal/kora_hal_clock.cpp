#include "kora_hal/kora_hal_clock.h"

#include "kora/core/check.h"
#include "kora/core/log.h"
#include "kora_hal/kora_hal_cortex.h"
#include "stm32u5/stm32u5xx.h"

extern "C" {
uint32_t SystemCoreClock = MSIS_RESET_VALUE;
}

namespace {

constexpr const char* kTag = "KoraHalClock";
constexpr uint32_t kTickHz = 1000;
constexpr uint32_t kFlashLatency = 4;

using namespace stm32u5;

// PLL1: 16 MHz / 2 = 8 MHz in, x40 = 320 MHz, R / 2 = 160 MHz for the core.
constexpr uint32_t kPll1M = 2, kPll1N = 40, kPll1R = 2;
// PLL2: 8 MHz in, x48 = 384 MHz, P / 17 = 22.588 MHz for the audio block (44.1 kHz x 512),
// Q / 8 = 48 MHz for the SD/MMC host.
constexpr uint32_t kPll2M = 2, kPll2N = 48, kPll2P = 17, kPll2Q = 8;
// The same settings as the fields take them (the rate arithmetic uses the numbers above).
constexpr rcc::PLLM kPllM = rcc::PLLM::Div2;
constexpr rcc::PLLN kPll1NField = rcc::PLLN::Mul40, kPll2NField = rcc::PLLN::Mul48;
constexpr rcc::PLLDIV kPll1RField = rcc::PLLDIV::Div2, kPll2PField = rcc::PLLDIV::Div17, kPll2QField = rcc::PLLDIV::Div8;
static_assert(kPll1M == kPll2M && uint32_t(kPllM) == kPll1M - 1 && uint32_t(kPll1NField) == kPll1N - 1 &&
              uint32_t(kPll2NField) == kPll2N - 1 && uint32_t(kPll1RField) == kPll1R - 1 &&
              uint32_t(kPll2PField) == kPll2P - 1 && uint32_t(kPll2QField) == kPll2Q - 1);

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

uint32_t pll_config() {
    return RCC_PLL1CFGR_PLLSRC(rcc::PLLSRC::HSE) | RCC_PLL1CFGR_PLLRGE(rcc::PLLRGE::FREQ_8TO16MHZ) | RCC_PLL1CFGR_PLLM(kPllM);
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
    PWR->VOSR = PWR_VOSR_VOS.with(PWR->VOSR, pwr::VOS::Range1) | PWR_VOSR_BOOSTEN;
    wait_until([] { return (PWR->VOSR & (PWR_VOSR_VOSRDY | PWR_VOSR_BOOSTRDY)) == (PWR_VOSR_VOSRDY | PWR_VOSR_BOOSTRDY); });
    FLASH->ACR = FLASH_ACR_LATENCY.with(FLASH->ACR, kFlashLatency);
    kora_check(FLASH_ACR_LATENCY.of(FLASH->ACR) == kFlashLatency);

    RCC->CR = RCC->CR | RCC_CR_HSEON;
    wait_until([] { return (RCC->CR & RCC_CR_HSERDY) != 0; });
    // HSI16 is the PD sink's kernel clock (UCPD1 has no other); its dividers count from 16 MHz.
    RCC->CR = RCC->CR | RCC_CR_HSION;
    wait_until([] { return (RCC->CR & RCC_CR_HSIRDY) != 0; });

    RCC->PLL1CFGR = pll_config() | RCC_PLL1CFGR_PLLREN;
    RCC->PLL1DIVR = RCC_PLL1DIVR_PLLN(kPll1NField) | RCC_PLL1DIVR_PLLR(kPll1RField) | RCC_PLL1DIVR_PLLP(rcc::PLLDIV::Div2) |
                    RCC_PLL1DIVR_PLLQ(rcc::PLLDIV::Div2);
    RCC->PLL2CFGR = pll_config() | RCC_PLL2CFGR_PLLPEN | RCC_PLL2CFGR_PLLQEN;
    RCC->PLL2DIVR = RCC_PLL2DIVR_PLLN(kPll2NField) | RCC_PLL2DIVR_PLLP(kPll2PField) | RCC_PLL2DIVR_PLLQ(kPll2QField) |
                    RCC_PLL2DIVR_PLLR(rcc::PLLDIV::Div2);
    // PLLON / PLLRDY: element 0 is PLL1's, element 1 PLL2's.
    constexpr uint32_t kPllsOn = RCC_CR_PLLON[0].mask() | RCC_CR_PLLON[1].mask();
    constexpr uint32_t kPllsReady = RCC_CR_PLLRDY[0].mask() | RCC_CR_PLLRDY[1].mask();
    RCC->CR = RCC->CR | kPllsOn;
    wait_until([] { return (RCC->CR & kPllsReady) == kPllsReady; });

    // The tick stops while the clock changes so that no tick comes at the wrong rate.
    SysTick->CTRL = 0;
    RCC->CFGR1 = RCC_CFGR1_SW.with(RCC->CFGR1, rcc::SW::PLL1_R);
    wait_until([] { return RCC_CFGR1_SWS.of(RCC->CFGR1) == rcc::SW::PLL1_R; });
    SystemCoreClock = kora_hal_clock_core_hz;
    start_tick();
    RCC->CR = RCC->CR | RCC_CR_CSSON;  // a failing crystal raises the non-maskable interrupt
    // SAI1's kernel clock: PLL2 P. The 48 MHz clock (ICLK): PLL2 Q, and the SD/MMC hosts on it.
    RCC->CCIPR2 = RCC_CCIPR2_SDMMCSEL.with(RCC_CCIPR2_SAI1SEL.with(RCC->CCIPR2, rcc::SAISEL::PLL2_P), rcc::SDMMCSEL::ICLK);
    RCC->CCIPR1 = RCC_CCIPR1_ICLKSEL.with(RCC->CCIPR1, rcc::ICLKSEL::PLL2_Q);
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
    kora_check((RCC->CR & RCC_CR_PLLRDY[1].mask()) != 0);
    return HSE_VALUE / kPll2M * kPll2N / (hw == KoraHalClockHwSAI1 ? kPll2P : kPll2Q);
}
