// Enumerated register values by name, with the numbers and names of the STM32U5 chip database
// (registers/<block>.json, enum/<NAME>; targets/host/models/chip_enums_test.cpp checks every
// value here against it). Drivers write enumerated fields through these, never by literal.
#pragma once

#include <cstdint>

#include "stm32u5/stm32u5xx.h"

namespace stm32u5 {

// ---- timer_v2 ---------------------------------------------------------------------------------
// enum/SMS: slave mode (4 bits: SMS[2:0] at SMCR bits 2:0, SMS[3] at bit 16).
enum class TimSms : uint32_t { Disabled = 0, Trigger_Mode = 6 };
// enum/TS: trigger selection (5 bits: TS[2:0] at SMCR bits 6:4, TS[4:3] at bits 21:20).
enum class TimTs : uint32_t { ITR0 = 0, TI1F_ED = 4, ITR4 = 8 };

inline constexpr uint32_t tim_smcr_sms(TimSms sms) {
    const uint32_t v = uint32_t(sms);
    return (v & 7u) | (v >> 3) << 16;
}
inline constexpr uint32_t tim_smcr_ts(TimTs ts) {
    const uint32_t v = uint32_t(ts);
    return (v & 7u) << 4 | (v >> 3) << 20;
}
// The fields back from an SMCR value.
inline constexpr uint32_t tim_smcr_sms_of(uint32_t smcr) { return (smcr & 7u) | ((smcr >> 16) & 1u) << 3; }
inline constexpr uint32_t tim_smcr_ts_of(uint32_t smcr) { return ((smcr >> 4) & 7u) | ((smcr >> 20) & 3u) << 3; }

// ---- gpdma_v1 ---------------------------------------------------------------------------------
// enum/TRIGM: what one trigger hit releases (CH_TR2 bits 15:14).
enum class DmaTrigm : uint32_t { Block = 0, _2DBlock = 1, LinkedListItem = 2, Burst = 3 };
// enum/TRIGPOL: the trigger's edge (CH_TR2 bits 25:24).
enum class DmaTrigpol : uint32_t { None = 0, RisingEdge = 1, FallingEdge = 2, NoneAlt = 3 };

inline constexpr uint32_t dma_ctr2_trigm(DmaTrigm m) { return uint32_t(m) << DMA_CTR2_TRIGM_Pos; }
inline constexpr uint32_t dma_ctr2_trigpol(DmaTrigpol p) { return uint32_t(p) << DMA_CTR2_TRIGPOL_Pos; }
inline constexpr DmaTrigm dma_ctr2_trigm_of(uint32_t ctr2) { return DmaTrigm((ctr2 >> DMA_CTR2_TRIGM_Pos) & 3u); }
inline constexpr DmaTrigpol dma_ctr2_trigpol_of(uint32_t ctr2) { return DmaTrigpol((ctr2 >> DMA_CTR2_TRIGPOL_Pos) & 3u); }

// ---- rcc_u5 -----------------------------------------------------------------------------------
// enum/RTCSEL: the RTC and TAMP clock (BDCR bits 9:8); fixed until a backup domain reset.
enum class RccRtcsel : uint32_t { DISABLE = 0, LSE = 1, LSI = 2, HSE = 3 };
// enum/RNGSEL: the random generator's kernel clock (CCIPR2 bits 13:12).
enum class RccRngsel : uint32_t { HSI48 = 0, HSI48_DIV_2 = 1, HSI = 2 };

inline constexpr uint32_t rcc_bdcr_rtcsel(RccRtcsel s) { return uint32_t(s) << RCC_BDCR_RTCSEL_Pos; }
inline constexpr RccRtcsel rcc_bdcr_rtcsel_of(uint32_t bdcr) { return RccRtcsel((bdcr & RCC_BDCR_RTCSEL_Msk) >> RCC_BDCR_RTCSEL_Pos); }
inline constexpr uint32_t rcc_ccipr2_rngsel(RccRngsel s) { return uint32_t(s) << RCC_CCIPR2_RNGSEL_Pos; }
inline constexpr RccRngsel rcc_ccipr2_rngsel_of(uint32_t ccipr2) {
    return RccRngsel((ccipr2 & RCC_CCIPR2_RNGSEL_Msk) >> RCC_CCIPR2_RNGSEL_Pos);
}

// ---- rtc_v3_u5 --------------------------------------------------------------------------------
// enum/KEY: the write-protection keys (WPR bits 7:0); any other value locks again.
enum class RtcKey : uint32_t { Activate = 0x00, Deactivate2 = 0x53, Deactivate1 = 0xCA };

}  // namespace stm32u5
