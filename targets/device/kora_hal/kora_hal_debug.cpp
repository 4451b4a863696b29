#include "kora_hal/kora_hal_debug.h"

#include "stm32u5/stm32u5xx.h"

void kora_hal_debug_enable(void) { DBGMCU->CR = DBGMCU->CR | DBGMCU_CR_DBG_STOP | DBGMCU_CR_DBG_STANDBY; }

void kora_hal_debug_disable(void) { DBGMCU->CR = DBGMCU->CR & ~(DBGMCU_CR_DBG_STOP | DBGMCU_CR_DBG_STANDBY); }
