#include "kora_hal/kora_hal_cortex.h"

#include "kora/core/check.h"
#include "stm32u5/stm32u5xx.h"

namespace {
uint32_t cycles_for(uint32_t us) {
    const uint64_t cycles = uint64_t(us) * (SystemCoreClock / 1000000u);
    kora_check(cycles <= UINT32_MAX);
    return uint32_t(cycles);
}
}  // namespace

void kora_hal_cortex_init_early(void) {
    CoreDebug->DEMCR = CoreDebug->DEMCR | CoreDebug_DEMCR_TRCENA_Msk;
    DWT->CYCCNT = 0;
    DWT->CTRL = DWT->CTRL | DWT_CTRL_CYCCNTENA_Msk;
}

KoraHalCortexTimer kora_hal_cortex_timer_get(uint32_t timeout_us) { return {DWT->CYCCNT, cycles_for(timeout_us)}; }

bool kora_hal_cortex_timer_is_expired(KoraHalCortexTimer timer) { return DWT->CYCCNT - timer.start >= timer.value; }

void kora_hal_cortex_timer_wait(KoraHalCortexTimer timer) {
    while (!kora_hal_cortex_timer_is_expired(timer)) kora_hal_cortex_timer_spin(timer);
}

void kora_hal_cortex_work_done(KoraHalCortexWork work, uint32_t bytes) { __WORK_HINT(work, bytes); }

void kora_hal_cortex_timer_spin(KoraHalCortexTimer timer) {
    const uint32_t elapsed = DWT->CYCCNT - timer.start;
    __SPIN_HINT(elapsed >= timer.value ? 0u : timer.value - elapsed);
}

void kora_hal_cortex_delay_us(uint32_t us) { kora_hal_cortex_timer_wait(kora_hal_cortex_timer_get(us)); }

void kora_hal_cortex_system_reset(void) { NVIC_SystemReset(); }

void kora_hal_cortex_jump(KoraHalCortexJumpType type) {
    constexpr uint32_t kAddresses[] = {0x0BF90000u, STM32U5_SRAM_BASE, STM32U5_FLASH_BASE};
    if (type > KoraHalCortexJumpTypeFlash) kora_crash("Invalid parameter");
    const uint32_t address = kAddresses[type];
    __disable_irq();
    SysTick->CTRL = 0;
    for (uint32_t i = 0; i < (STM32U5_IRQ_COUNT + 31) / 32; ++i) {
        NVIC->ICER[i] = 0xFFFFFFFFu;
        NVIC->ICPR[i] = 0xFFFFFFFFu;
    }
    PWR->DBPCR = PWR->DBPCR & ~PWR_DBPCR_DBP;
    ICACHE->CR = ICACHE->CR & ~ICACHE_CR_EN;
    SCB->VTOR = address;
    __DSB();
    __ISB();
    __enable_irq();
    __START_IMAGE(address);
}
