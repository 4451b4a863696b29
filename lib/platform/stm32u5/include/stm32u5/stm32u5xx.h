// STM32U5 register definitions (non-secure aliases) for drivers and the simulated device.
//
// Block layouts, base addresses, fields, enumerations, interrupt numbers, GPDMA1 request lines
// and alternate-function numbers are generated from the chip database (stm32u5/chip.h, made by
// tools/chipgen for what tools/chipgen/stm32u5.cfg lists); what only the reference manual states
// is in stm32u5_manual.h. Nothing here restates a fact of the database.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/chip.h"
#include "stm32u5/core_cm33.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"
#include "stm32u5/stm32u5_manual.h"

// Oscillators of the Torvane board.
inline constexpr uint32_t HSE_VALUE = 16000000u;
inline constexpr uint32_t LSE_VALUE = 32768u;

// The core clock in Hz, kept by the clock driver (4 MHz from reset).
extern "C" uint32_t SystemCoreClock;

// ---- numbering helpers over the generated tables ----------------------------------------------

inline constexpr IRQn_Type EXTI_IRQn(unsigned line) { return IRQn_Type(EXTI0_IRQn + int(line)); }
// GPDMA1's channel lines come in two runs (0..7 and 8..15).
inline constexpr IRQn_Type GPDMA1_IRQn(unsigned channel) {
    return IRQn_Type(channel < 8 ? GPDMA1_Channel0_IRQn + int(channel) : GPDMA1_Channel8_IRQn + int(channel) - 8);
}
inline constexpr uint32_t DMA_CHANNEL_OFFSET = offsetof(GPDMA_TypeDef, CH);
inline constexpr uint32_t DMA_CHANNEL_STRIDE = sizeof(DMA_Channel_TypeDef);
inline constexpr uint32_t USART_RDR_OFFSET = offsetof(USART_TypeDef, RDR);
inline constexpr uint32_t USART_TDR_OFFSET = offsetof(USART_TypeDef, TDR);
inline constexpr uint32_t OCTOSPI_DR_OFFSET = offsetof(OCTOSPI_TypeDef, DR);
inline constexpr uint32_t RCC_CCIPR1_OFFSET = offsetof(RCC_TypeDef, CCIPR1);
inline constexpr uint32_t RCC_CCIPR2_OFFSET = offsetof(RCC_TypeDef, CCIPR2);
inline constexpr uint32_t RCC_BDCR_OFFSET = offsetof(RCC_TypeDef, BDCR);
// The flash controller's error flags the driver checks after an operation.
inline constexpr uint32_t FLASH_NSSR_ERRORS = FLASH_NSSR_OPERR | FLASH_NSSR_PROGERR | FLASH_NSSR_WRPERR |
                                              FLASH_NSSR_PGAERR | FLASH_NSSR_SIZERR | FLASH_NSSR_PGSERR;
