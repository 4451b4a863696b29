// What the STM32U5 chip database does not state and the drivers need: facts of the reference
// manual (RM0456, STM32U5 series), each with the place it is stated. Everything else about the
// registers is generated from the database (stm32u5/chip.h).
#pragma once

#include <cstdint>

#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

inline constexpr uint32_t SRAM_BASE = STM32U5_SRAM_BASE;
inline constexpr uint32_t SRAM_SIZE = STM32U5_SRAM_SIZE;
inline constexpr uint32_t FLASH_BASE = STM32U5_FLASH_BASE;
inline constexpr uint32_t FLASH_MAX_SIZE = STM32U5_FLASH_MAX_SIZE;
inline constexpr uint32_t FLASH_PAGE_SIZE = STM32U5_FLASH_PAGE_SIZE;
inline constexpr uint32_t FLASH_DEFAULT_SIZE_KB = STM32U5_FLASH_DEFAULT_SIZE_KB;

// RM0456, memory map (memory organisation chapter): the 2 KiB backup SRAM.
inline constexpr uint32_t BKPSRAM_BASE = 0x40036400u;
inline constexpr uint32_t BKPSRAM_SIZE = 0x800u;

// RM0456, FLASH chapter, FLASH_NSKEYR / FLASH_OPTKEYR: the unlock keys.
inline constexpr uint32_t FLASH_KEY1 = 0x45670123u;
inline constexpr uint32_t FLASH_KEY2 = 0xCDEF89ABu;
inline constexpr uint32_t FLASH_OPTKEY1 = 0x08192A3Bu;
inline constexpr uint32_t FLASH_OPTKEY2 = 0x4C5D6E7Fu;

// RM0456, device electronic signature chapter, flash size data register: KiB, a 16-bit word.
struct FLASHSIZE_TypeDef {
    stm32u5::Reg16 SIZE_KB;
};
inline constexpr uint32_t FLASHSIZE_BASE = STM32U5_FLASHSIZE_BASE;
#define FLASHSIZE STM32U5_BLOCK(FLASHSIZE_TypeDef, FLASHSIZE_BASE)

// RM0456, RCC chapter, MSI clock: MSIS runs at 4 MHz out of reset.
inline constexpr uint32_t MSIS_RESET_VALUE = 4000000u;

// RM0456, GPDMA chapter, GPDMA1 trigger table: TRIGSEL of TIM5's TRGO.
inline constexpr uint32_t GPDMA1_TRIGGER_TIM5_TRGO = 46;

// RM0456, SDMMC chapter, SDMMC_POWER: PWRCTRL = 0b11, power-on (the card is clocked).
inline constexpr uint32_t SDMMC_POWER_PWRCTRL_ON = 3u;
// RM0456, SDMMC chapter, SDMMC_STAR / SDMMC_ICR: the static flags, which software clears.
inline constexpr uint32_t SDMMC_STATIC_FLAGS = 0x002005FFu;

// RM0456, UCPD chapter, UCPD_TX_ORDSETR, with the USB PD specification's ordered sets: SOP is
// Sync-1 Sync-1 Sync-1 Sync-2,
// the K-codes packed 5 bits each as TX_ORDSETR takes them.
inline constexpr uint32_t UCPD_TX_ORDSET_SOP = 0x8E318u;
