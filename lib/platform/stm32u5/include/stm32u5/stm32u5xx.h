// STM32U5 peripheral register blocks (non-secure aliases), added as drivers need them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32u5/core_cm33.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

inline constexpr uint32_t SRAM_BASE = STM32U5_SRAM_BASE;
inline constexpr uint32_t SRAM_SIZE = STM32U5_SRAM_SIZE;
inline constexpr uint32_t BKPSRAM_BASE = 0x40036400u;
inline constexpr uint32_t BKPSRAM_SIZE = 0x800u;
inline constexpr uint32_t PWR_BASE = 0x46020800u;
inline constexpr uint32_t RCC_BASE = 0x46020C00u;
inline constexpr uint32_t DBGMCU_BASE = 0xE0044000u;
inline constexpr uint32_t RTC_BASE = 0x46007800u;
inline constexpr uint32_t FLASH_BASE = STM32U5_FLASH_BASE;
inline constexpr uint32_t FLASH_MAX_SIZE = STM32U5_FLASH_MAX_SIZE;
inline constexpr uint32_t FLASH_PAGE_SIZE = STM32U5_FLASH_PAGE_SIZE;
inline constexpr uint32_t FLASH_DEFAULT_SIZE_KB = STM32U5_FLASH_DEFAULT_SIZE_KB;
inline constexpr uint32_t FLASH_R_BASE = 0x40022000u;     // flash controller registers
inline constexpr uint32_t FLASHSIZE_BASE = STM32U5_FLASHSIZE_BASE;
inline constexpr uint32_t GPIOA_BASE = 0x42020000u;       // ports A..I every 0x400
inline constexpr uint32_t EXTI_BASE = 0x46022000u;
inline constexpr uint32_t TAMP_BASE = 0x46007C00u;

struct RCC_TypeDef {
    stm32u5::Reg32 CR;          // 0x00
    uint32_t RESERVED0;
    stm32u5::Reg32 ICSCR1;      // 0x08
    stm32u5::Reg32 ICSCR2;
    stm32u5::Reg32 ICSCR3;
    stm32u5::Reg32 CRRCR;       // 0x14
    uint32_t RESERVED1;
    stm32u5::Reg32 CFGR1;       // 0x1C
    stm32u5::Reg32 CFGR2;
    stm32u5::Reg32 CFGR3;
    stm32u5::Reg32 PLL1CFGR;    // 0x28
    stm32u5::Reg32 PLL2CFGR;
    stm32u5::Reg32 PLL3CFGR;
    stm32u5::Reg32 PLL1DIVR;    // 0x34
    stm32u5::Reg32 PLL1FRACR;
    stm32u5::Reg32 PLL2DIVR;
    stm32u5::Reg32 PLL2FRACR;
    stm32u5::Reg32 PLL3DIVR;
    stm32u5::Reg32 PLL3FRACR;
    uint32_t RESERVED2;
    stm32u5::Reg32 CIER;        // 0x50
    stm32u5::Reg32 CIFR;
    stm32u5::Reg32 CICR;
    uint32_t RESERVED3;
    stm32u5::Reg32 AHB1RSTR;    // 0x60
    stm32u5::Reg32 AHB2RSTR1;
    stm32u5::Reg32 AHB2RSTR2;
    stm32u5::Reg32 AHB3RSTR;
    uint32_t RESERVED4;
    stm32u5::Reg32 APB1RSTR1;   // 0x74
    stm32u5::Reg32 APB1RSTR2;
    stm32u5::Reg32 APB2RSTR;
    stm32u5::Reg32 APB3RSTR;
    uint32_t RESERVED5;
    stm32u5::Reg32 AHB1ENR;     // 0x88
    stm32u5::Reg32 AHB2ENR1;
    stm32u5::Reg32 AHB2ENR2;
    stm32u5::Reg32 AHB3ENR;     // 0x94
    uint32_t RESERVED6;
    stm32u5::Reg32 APB1ENR1;    // 0x9C
    stm32u5::Reg32 APB1ENR2;
    stm32u5::Reg32 APB2ENR;
    stm32u5::Reg32 APB3ENR;     // 0xA8
};
static_assert(offsetof(RCC_TypeDef, CIER) == 0x50 && offsetof(RCC_TypeDef, AHB1ENR) == 0x88 &&
              offsetof(RCC_TypeDef, AHB3ENR) == 0x94 && offsetof(RCC_TypeDef, APB3ENR) == 0xA8);

inline constexpr uint32_t RCC_AHB3ENR_PWREN = 1u << 2;
inline constexpr uint32_t RCC_AHB1ENR_BKPSRAMEN = 1u << 28;

struct PWR_TypeDef {
    stm32u5::Reg32 CR1;    // 0x00
    stm32u5::Reg32 CR2;
    stm32u5::Reg32 CR3;
    stm32u5::Reg32 VOSR;   // 0x0C
    stm32u5::Reg32 SVMCR;
    stm32u5::Reg32 WUCR1;
    stm32u5::Reg32 WUCR2;
    stm32u5::Reg32 WUCR3;
    stm32u5::Reg32 BDCR1;  // 0x20
    stm32u5::Reg32 BDCR2;
    stm32u5::Reg32 DBPR;   // 0x28
    uint32_t RESERVED0[9];
    // Standby pull-up / pull-down per port: PUCRA 0x50, PDCRA 0x54, PUCRB 0x58, …
    struct {
        stm32u5::Reg32 PUCR;
        stm32u5::Reg32 PDCR;
    } PULL[9];
};
static_assert(offsetof(PWR_TypeDef, DBPR) == 0x28 && offsetof(PWR_TypeDef, PULL) == 0x50);

inline constexpr uint32_t PWR_DBPR_DBP = 1u << 0;

struct DBGMCU_TypeDef {
    stm32u5::Reg32 IDCODE;
    stm32u5::Reg32 CR;
};

inline constexpr uint32_t DBGMCU_CR_DBG_STOP = 1u << 1;
inline constexpr uint32_t DBGMCU_CR_DBG_STANDBY = 1u << 2;

struct RTC_TypeDef {
    stm32u5::Reg32 TR;    // 0x00 time, BCD
    stm32u5::Reg32 DR;    // 0x04 date, BCD
    stm32u5::Reg32 SSR;
    stm32u5::Reg32 ICSR;  // 0x0C
    stm32u5::Reg32 PRER;  // 0x10
    stm32u5::Reg32 WUTR;
    stm32u5::Reg32 CR;    // 0x18
    stm32u5::Reg32 PRIVCFGR;
    stm32u5::Reg32 SECCFGR;
    stm32u5::Reg32 WPR;   // 0x24
};
static_assert(offsetof(RTC_TypeDef, WPR) == 0x24);

inline constexpr uint32_t RTC_ICSR_INIT = 1u << 7;
inline constexpr uint32_t RTC_ICSR_INITF = 1u << 6;
inline constexpr uint32_t RTC_ICSR_RSF = 1u << 5;
inline constexpr uint32_t RTC_ICSR_INITS = 1u << 4;

struct TAMP_TypeDef {
    uint32_t RESERVED[64];
    stm32u5::Reg32 BKPR[32];  // 0x100 backup registers
};
static_assert(offsetof(TAMP_TypeDef, BKPR) == 0x100);

inline constexpr uint32_t RCC_BDCR_OFFSET = 0xF0;

struct FLASH_TypeDef {
    stm32u5::Reg32 ACR;      // 0x00
    uint32_t RESERVED0;
    stm32u5::Reg32 NSKEYR;   // 0x08
    stm32u5::Reg32 SECKEYR;
    stm32u5::Reg32 OPTKEYR;  // 0x10
    uint32_t RESERVED1;
    stm32u5::Reg32 PDKEY1R;
    stm32u5::Reg32 PDKEY2R;
    stm32u5::Reg32 NSSR;     // 0x20
    stm32u5::Reg32 SECSR;
    stm32u5::Reg32 NSCR;     // 0x28
    stm32u5::Reg32 SECCR;
    stm32u5::Reg32 ECCR;
    stm32u5::Reg32 OPSR;
    uint32_t RESERVED2[2];
    stm32u5::Reg32 OPTR;     // 0x40
};
static_assert(offsetof(FLASH_TypeDef, NSSR) == 0x20 && offsetof(FLASH_TypeDef, NSCR) == 0x28 &&
              offsetof(FLASH_TypeDef, OPTR) == 0x40);

inline constexpr uint32_t FLASH_KEY1 = 0x45670123u;
inline constexpr uint32_t FLASH_KEY2 = 0xCDEF89ABu;
inline constexpr uint32_t FLASH_OPTKEY1 = 0x08192A3Bu;
inline constexpr uint32_t FLASH_OPTKEY2 = 0x4C5D6E7Fu;
inline constexpr uint32_t FLASH_NSSR_EOP = 1u << 0;
inline constexpr uint32_t FLASH_NSSR_OPERR = 1u << 1;
inline constexpr uint32_t FLASH_NSSR_PROGERR = 1u << 3;
inline constexpr uint32_t FLASH_NSSR_WRPERR = 1u << 4;
inline constexpr uint32_t FLASH_NSSR_PGAERR = 1u << 5;
inline constexpr uint32_t FLASH_NSSR_SIZERR = 1u << 6;
inline constexpr uint32_t FLASH_NSSR_PGSERR = 1u << 7;
inline constexpr uint32_t FLASH_NSSR_OPTWERR = 1u << 13;
inline constexpr uint32_t FLASH_NSSR_BSY = 1u << 16;
inline constexpr uint32_t FLASH_NSSR_WDW = 1u << 17;
inline constexpr uint32_t FLASH_NSSR_ERRORS = 0xFAu;
inline constexpr uint32_t FLASH_NSCR_PG = 1u << 0;
inline constexpr uint32_t FLASH_NSCR_PER = 1u << 1;
inline constexpr uint32_t FLASH_NSCR_PNB_Pos = 3;
inline constexpr uint32_t FLASH_NSCR_PNB_Msk = 0xFFu << 3;
inline constexpr uint32_t FLASH_NSCR_BKER = 1u << 11;
inline constexpr uint32_t FLASH_NSCR_BWR = 1u << 14;
inline constexpr uint32_t FLASH_NSCR_STRT = 1u << 16;
inline constexpr uint32_t FLASH_NSCR_OPTSTRT = 1u << 17;
inline constexpr uint32_t FLASH_NSCR_OBL_LAUNCH = 1u << 27;
inline constexpr uint32_t FLASH_NSCR_OPTLOCK = 1u << 30;
inline constexpr uint32_t FLASH_NSCR_LOCK = 1u << 31;

struct FLASHSIZE_TypeDef {
    stm32u5::Reg16 SIZE_KB;
};

struct GPIO_TypeDef {
    stm32u5::Reg32 MODER;    // 0x00
    stm32u5::Reg32 OTYPER;
    stm32u5::Reg32 OSPEEDR;
    stm32u5::Reg32 PUPDR;
    stm32u5::Reg32 IDR;      // 0x10
    stm32u5::Reg32 ODR;
    stm32u5::Reg32 BSRR;
    stm32u5::Reg32 LCKR;
    stm32u5::Reg32 AFR[2];   // 0x20
    stm32u5::Reg32 BRR;      // 0x28
};
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20 && offsetof(GPIO_TypeDef, BRR) == 0x28);

struct EXTI_TypeDef {
    stm32u5::Reg32 RTSR1;    // 0x00
    stm32u5::Reg32 FTSR1;
    stm32u5::Reg32 SWIER1;
    stm32u5::Reg32 RPR1;     // 0x0C
    stm32u5::Reg32 FPR1;     // 0x10
    uint32_t RESERVED0[19];
    stm32u5::Reg32 EXTICR[4];  // 0x60
    uint32_t RESERVED1[4];
    stm32u5::Reg32 IMR1;     // 0x80
    stm32u5::Reg32 EMR1;
};
static_assert(offsetof(EXTI_TypeDef, EXTICR) == 0x60 && offsetof(EXTI_TypeDef, IMR1) == 0x80);

#define FLASH STM32U5_BLOCK(FLASH_TypeDef, FLASH_R_BASE)
#define FLASHSIZE STM32U5_BLOCK(FLASHSIZE_TypeDef, FLASHSIZE_BASE)
#define GPIOA STM32U5_BLOCK(GPIO_TypeDef, GPIOA_BASE + 0x000u)
#define GPIOB STM32U5_BLOCK(GPIO_TypeDef, GPIOA_BASE + 0x400u)
#define GPIOC STM32U5_BLOCK(GPIO_TypeDef, GPIOA_BASE + 0x800u)
#define GPIOD STM32U5_BLOCK(GPIO_TypeDef, GPIOA_BASE + 0xC00u)
#define GPIOE STM32U5_BLOCK(GPIO_TypeDef, GPIOA_BASE + 0x1000u)
#define GPIOF STM32U5_BLOCK(GPIO_TypeDef, GPIOA_BASE + 0x1400u)
#define GPIOG STM32U5_BLOCK(GPIO_TypeDef, GPIOA_BASE + 0x1800u)
#define GPIOH STM32U5_BLOCK(GPIO_TypeDef, GPIOA_BASE + 0x1C00u)
#define GPIOI STM32U5_BLOCK(GPIO_TypeDef, GPIOA_BASE + 0x2000u)
#define EXTI STM32U5_BLOCK(EXTI_TypeDef, EXTI_BASE)
#define RTC STM32U5_BLOCK(RTC_TypeDef, RTC_BASE)
#define TAMP STM32U5_BLOCK(TAMP_TypeDef, TAMP_BASE)
#define RCC STM32U5_BLOCK(RCC_TypeDef, RCC_BASE)
#define PWR STM32U5_BLOCK(PWR_TypeDef, PWR_BASE)
#define DBGMCU STM32U5_BLOCK(DBGMCU_TypeDef, DBGMCU_BASE)
