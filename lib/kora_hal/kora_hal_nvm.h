// The boot record NvmData at the start of the battery-backed backup SRAM, shared with the main
// firmware (fixed layout), behind the power controller's write protection.
#pragma once

#include <stdint.h>

#include "stm32u5/reg.h"

typedef enum : uint8_t {
    KoraHalNvmFlagDebug = 0,
    KoraHalNvmFlagDetailedFilename = 1,
    KoraHalNvmFlagStorageFormatInternal = 2,
    KoraHalNvmFlagCount = 3,
} KoraHalNvmFlag;

typedef enum : uint8_t { KoraHalNvmBootModeNormal = 0, KoraHalNvmBootModeUpdate = 1 } KoraHalNvmBootMode;

inline constexpr uint32_t kora_hal_nvm_magic = 0xB00B0005u;
inline constexpr uint32_t kora_hal_nvm_version = 1;

struct NvmData {
    struct {
        stm32u5::Reg32 magic;    // 0
        stm32u5::Reg32 version;  // 4
    } header;
    stm32u5::Reg32 flags;        // 8
    stm32u5::Reg8 boot_mode;     // 12
    uint8_t padding[3];
    stm32u5::Reg32 fault_data;   // 16, kept for the main firmware
    stm32u5::Reg32 switch_pos;   // 20, kept for the main firmware
};

// Write access to the backup domain (power controller clock on, DBP set and read back).
void kora_hal_backup_domain_enable(void);
// Write access to the backup domain; resets a record with a wrong header; sets the log level
// and the debug port from the debug flag.
void kora_hal_nvm_init_early(void);
// Logs "Init OK".
void kora_hal_nvm_init(void);
// All 24 bytes zero, then magic and version: flags 0, boot mode Normal.
void kora_hal_nvm_reset(void);
KoraHalNvmBootMode kora_hal_nvm_get_boot_mode(void);
void kora_hal_nvm_set_boot_mode(KoraHalNvmBootMode mode);
// False for flag >= 32.
bool kora_hal_nvm_is_flag_set(uint32_t flag);
void kora_hal_nvm_set_flag(uint32_t flag, bool value);
