// Memory protection: the first 1 MiB is out of bounds (null pointers fault at once) and the low
// end of the running task's stack is read-only (an overflowing task faults at once).
#pragma once

#include <stdint.h>

typedef enum : uint8_t {
    KoraHalMpuRegionNULL = 0,
    KoraHalMpuRegionStack = 1,
} KoraHalMpuRegion;

inline constexpr uint32_t kora_hal_mpu_null_region_size = 0x100000;
inline constexpr uint32_t kora_hal_mpu_stack_guard_size = 32;

// The unit on with the default map as background, the null region armed; logs "Init OK".
void kora_hal_mpu_init(void);
// 32 bytes at the first 64-byte boundary at or above `stack_start` become read-only (called by
// the kernel with the incoming task's stack).
extern "C" void kora_hal_mpu_set_stack_protection(uint32_t stack_start);
// Address and size must be multiples of 32 (crash otherwise).
void kora_hal_mpu_protect_no_access(KoraHalMpuRegion region, uint32_t address, uint32_t size);
void kora_hal_mpu_protect_read_only(KoraHalMpuRegion region, uint32_t address, uint32_t size);
