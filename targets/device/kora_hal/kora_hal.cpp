#include "kora_hal/kora_hal.h"

#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_nvm.h"

void kora_hal_init_early(void) {
    kora_hal_cortex_init_early();
    kora_hal_nvm_init_early();
}

void kora_hal_init(void) { kora_hal_nvm_init(); }
