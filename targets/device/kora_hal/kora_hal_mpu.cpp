#include "kora_hal/kora_hal_mpu.h"

#include "kora/core/check.h"
#include "kora/core/log.h"
#include "stm32u5/core_cm33.h"

namespace {

enum Access : uint32_t { ReadOnly = 2 };

// Armv8-M's MPU has no permission that refuses a privileged read, and the firmware is always
// privileged: the nearest to no access is read-only and execute-never, so stores and calls
// through a null pointer fault. (The simulated device refuses reads there too.)
void protect(KoraHalMpuRegion region, uint32_t address, uint32_t size, Access access) {
    kora_check(address % 32 == 0 && size % 32 == 0 && size != 0);
    MPU->RNR = region;
    MPU->RBAR = address | (access << MPU_RBAR_AP_Pos) | MPU_RBAR_XN_Msk;
    MPU->RLAR = ((address + size - 1) & ~31u) | MPU_RLAR_EN_Msk;
    __DSB();
    __ISB();
}

}  // namespace

void kora_hal_mpu_init(void) {
    MPU->CTRL = 0;
    MPU->MAIR0 = 0;  // attribute 0: device-nGnRnE
    kora_hal_mpu_protect_no_access(KoraHalMpuRegionNULL, 0, kora_hal_mpu_null_region_size);
    MPU->CTRL = MPU_CTRL_ENABLE_Msk | MPU_CTRL_PRIVDEFENA_Msk;
    __DSB();
    __ISB();
    KORA_LOG_I("MPU", "Init OK");
}

void kora_hal_mpu_set_stack_protection(uint32_t stack_start) {
    const uint32_t guard = (stack_start + 63u) & ~63u;
    kora_hal_mpu_protect_read_only(KoraHalMpuRegionStack, guard, kora_hal_mpu_stack_guard_size);
}

void kora_hal_mpu_protect_no_access(KoraHalMpuRegion region, uint32_t address, uint32_t size) {
    protect(region, address, size, ReadOnly);
}

void kora_hal_mpu_protect_read_only(KoraHalMpuRegion region, uint32_t address, uint32_t size) {
    protect(region, address, size, ReadOnly);
}
