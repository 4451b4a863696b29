#include "kora_hal/kora_hal.h"

#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_flash.h"
#include "kora_hal/kora_hal_nvm.h"
#include "kora_hal/kora_hal_rtc.h"
#include "kora_hal/kora_hal_sdmmc.h"

void kora_hal_init_early(void) {
    kora_hal_cortex_init_early();
    kora_hal_rtc_init_early();
    kora_hal_nvm_init_early();
}

void kora_hal_init(void) {
    kora_hal_nvm_init();
    kora_hal_rtc_init();
    kora_hal_flash_init();
}
