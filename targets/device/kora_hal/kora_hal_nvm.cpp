#include "kora_hal/kora_hal_nvm.h"

#include <stddef.h>

#include "kora/core/check.h"
#include "kora/core/log.h"
#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_debug.h"
#include "stm32u5/stm32u5xx.h"

static_assert(offsetof(NvmData, flags) == 8 && offsetof(NvmData, boot_mode) == 12 &&
              offsetof(NvmData, fault_data) == 16 && sizeof(NvmData) == 24);

#define NVM STM32U5_BLOCK(NvmData, BKPSRAM_BASE)

void kora_hal_nvm_reset(void) {
    // All six words zero (the boot mode's word includes the padding), then the header.
    auto* words = reinterpret_cast<stm32u5::Reg32*>(NVM);
    for (size_t i = 0; i < sizeof(NvmData) / 4; ++i) words[i] = 0;
    NVM->header.magic = kora_hal_nvm_magic;
    NVM->header.version = kora_hal_nvm_version;
}

void kora_hal_backup_domain_enable(void) {
    RCC->AHB3ENR = RCC->AHB3ENR | RCC_AHB3ENR_PWREN;
    PWR->DBPCR = PWR->DBPCR | PWR_DBPCR_DBP;
    // DBP reads back set once the access is granted (within a few bus cycles).
    const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(1000);
    while ((PWR->DBPCR & PWR_DBPCR_DBP) == 0) {
        kora_check(!kora_hal_cortex_timer_is_expired(timer), "Backup domain write access refused");
        kora_hal_cortex_timer_spin(timer);
    }
}

void kora_hal_nvm_init_early(void) {
    kora_hal_backup_domain_enable();
    if (NVM->header.magic != kora_hal_nvm_magic || NVM->header.version != kora_hal_nvm_version) kora_hal_nvm_reset();
    if (kora_hal_nvm_is_flag_set(KoraHalNvmFlagDebug)) {
        kora_hal_debug_enable();
        kora_log_set_level(KoraLogLevelDebug);
    } else {
        kora_hal_debug_disable();
        kora_log_set_level(KoraLogLevelDefault);
    }
}

void kora_hal_nvm_init(void) { KORA_LOG_I("KoraHalNvm", "Init OK"); }

KoraHalNvmBootMode kora_hal_nvm_get_boot_mode(void) { return KoraHalNvmBootMode(uint8_t(NVM->boot_mode)); }

void kora_hal_nvm_set_boot_mode(KoraHalNvmBootMode mode) { NVM->boot_mode = mode; }

bool kora_hal_nvm_is_flag_set(uint32_t flag) { return flag < 32 && (NVM->flags & (1u << flag)) != 0; }

void kora_hal_nvm_set_flag(uint32_t flag, bool value) {
    kora_check(flag < 32);
    NVM->flags = value ? (NVM->flags | (1u << flag)) : (NVM->flags & ~(1u << flag));
}
