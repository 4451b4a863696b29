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
    uint32_t RESERVED7[13];     // sleep-mode enables
    stm32u5::Reg32 CCIPR1;      // 0xE0
    stm32u5::Reg32 CCIPR2;
    stm32u5::Reg32 CCIPR3;
    uint32_t RESERVED8;
    stm32u5::Reg32 BDCR;        // 0xF0
    stm32u5::Reg32 CSR;
};
static_assert(offsetof(RCC_TypeDef, CIER) == 0x50 && offsetof(RCC_TypeDef, AHB1ENR) == 0x88 &&
              offsetof(RCC_TypeDef, AHB3ENR) == 0x94 && offsetof(RCC_TypeDef, APB3ENR) == 0xA8 &&
              offsetof(RCC_TypeDef, CCIPR1) == 0xE0 && offsetof(RCC_TypeDef, BDCR) == 0xF0);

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
    stm32u5::Reg32 UCPDR;  // 0x2C
    uint32_t RESERVED0[8];
    // Standby pull-up / pull-down per port: PUCRA 0x50, PDCRA 0x54, PUCRB 0x58, …
    struct {
        stm32u5::Reg32 PUCR;
        stm32u5::Reg32 PDCR;
    } PULL[9];
};
static_assert(offsetof(PWR_TypeDef, DBPR) == 0x28 && offsetof(PWR_TypeDef, PULL) == 0x50);

inline constexpr uint32_t PWR_DBPR_DBP = 1u << 0;
inline constexpr uint32_t PWR_UCPDR_UCPD_DBDIS = 1u << 0;  // dead-battery pull-downs off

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
inline constexpr uint32_t RTC_PRER_PREDIV_S_Msk = 0x7FFFu;
inline constexpr uint32_t RTC_PRER_PREDIV_A_Pos = 16;
inline constexpr uint32_t RTC_PRER_PREDIV_A_Msk = 0x7Fu << 16;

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

// ---- device interrupt lines (IRQn) of the STM32U59x/5Ax ------------------------------------------

#define STM32U5_IRQ(name, number) inline constexpr IRQn_Type name##_IRQn = IRQn_Type(number)
STM32U5_IRQ(RCC, 9);
STM32U5_IRQ(EXTI0, 11);  // EXTI0..EXTI15: 11..26
STM32U5_IRQ(GPDMA1_Channel0, 29);  // channels 0..7: 29..36
STM32U5_IRQ(TIM5, 48);
STM32U5_IRQ(I2C1_EV, 55);
STM32U5_IRQ(I2C1_ER, 56);
STM32U5_IRQ(SPI1, 59);
STM32U5_IRQ(USART1, 61);
STM32U5_IRQ(USART2, 62);
STM32U5_IRQ(USART3, 63);
STM32U5_IRQ(UART4, 64);
STM32U5_IRQ(UART5, 65);
STM32U5_IRQ(LPUART1, 66);
STM32U5_IRQ(LPTIM1, 67);
STM32U5_IRQ(LPTIM2, 68);
STM32U5_IRQ(OTG_HS, 73);
STM32U5_IRQ(SDMMC1, 78);
STM32U5_IRQ(GPDMA1_Channel8, 80);  // channels 8..15: 80..87
STM32U5_IRQ(SAI1, 90);
STM32U5_IRQ(RNG, 94);
STM32U5_IRQ(FPU, 95);
STM32U5_IRQ(LPTIM3, 98);
STM32U5_IRQ(UCPD1, 106);
STM32U5_IRQ(LPTIM4, 110);
STM32U5_IRQ(LPDMA1_Channel0, 114);  // channels 0..3: 114..117
STM32U5_IRQ(DMA2D, 118);
STM32U5_IRQ(USART6, 126);
#undef STM32U5_IRQ

inline constexpr IRQn_Type EXTI_IRQn(unsigned line) { return IRQn_Type(EXTI0_IRQn + int(line)); }
inline constexpr IRQn_Type GPDMA1_IRQn(unsigned channel) {
    return IRQn_Type(channel < 8 ? GPDMA1_Channel0_IRQn + int(channel) : GPDMA1_Channel8_IRQn + int(channel) - 8);
}

// ---- reset and clock control: bits the board layer uses ------------------------------------------

inline constexpr uint32_t RCC_CR_MSISON = 1u << 0;
inline constexpr uint32_t RCC_CR_MSISRDY = 1u << 2;
inline constexpr uint32_t RCC_CR_HSION = 1u << 8;
inline constexpr uint32_t RCC_CR_HSIRDY = 1u << 10;
inline constexpr uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr uint32_t RCC_CR_HSI48ON = 1u << 12;
inline constexpr uint32_t RCC_CR_HSI48RDY = 1u << 13;
inline constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr uint32_t RCC_CR_CSSON = 1u << 19;
inline constexpr uint32_t RCC_CR_PLL1ON = 1u << 24;
inline constexpr uint32_t RCC_CR_PLL1RDY = 1u << 25;
inline constexpr uint32_t RCC_CR_PLL2ON = 1u << 26;
inline constexpr uint32_t RCC_CR_PLL2RDY = 1u << 27;
inline constexpr uint32_t RCC_CCIPR2_SAI1SEL_Pos = 5;       // 0: PLL2 P
inline constexpr uint32_t RCC_CCIPR2_RNGSEL_Pos = 12;       // enum RccRngsel
inline constexpr uint32_t RCC_CCIPR2_RNGSEL_Msk = 3u << 12;
inline constexpr uint32_t RCC_CCIPR2_SDMMCSEL = 1u << 14;    // 0: the 48 MHz clock (ICLK)
inline constexpr uint32_t RCC_CCIPR1_ICLKSEL_Pos = 26;      // 1: PLL2 Q
inline constexpr uint32_t RCC_CFGR1_SW_Msk = 3u << 0;    // 0 MSIS, 1 HSI16, 2 HSE, 3 PLL1 R
inline constexpr uint32_t RCC_CFGR1_SWS_Pos = 2;
inline constexpr uint32_t RCC_CFGR1_SWS_Msk = 3u << 2;
inline constexpr uint32_t RCC_PLL1CFGR_PLL1SRC_Msk = 3u << 0;  // 3: HSE
inline constexpr uint32_t RCC_PLL1CFGR_PLL1RGE_Pos = 2;
inline constexpr uint32_t RCC_PLL1CFGR_PLL1M_Pos = 8;       // divider - 1, 4 bits
inline constexpr uint32_t RCC_PLL1CFGR_PLL1MBOOST_Pos = 12;
inline constexpr uint32_t RCC_PLL1CFGR_PLL1PEN = 1u << 16;
inline constexpr uint32_t RCC_PLL1CFGR_PLL1QEN = 1u << 17;
inline constexpr uint32_t RCC_PLL1CFGR_PLL1REN = 1u << 18;
inline constexpr uint32_t RCC_PLL1DIVR_PLL1N_Pos = 0;       // multiplier - 1, 9 bits
inline constexpr uint32_t RCC_PLL1DIVR_PLL1P_Pos = 9;       // dividers - 1, 7 bits each
inline constexpr uint32_t RCC_PLL1DIVR_PLL1Q_Pos = 16;
inline constexpr uint32_t RCC_PLL1DIVR_PLL1R_Pos = 24;
inline constexpr uint32_t RCC_CIFR_HSECSSF = 1u << 10;
inline constexpr uint32_t RCC_CICR_HSECSSC = 1u << 10;
// Kernel clock selection: CCIPR1 (0xE0) USARTs, CCIPR2 (0xE4) SAI1, CCIPR3 (0xE8); BDCR (0xF0).
inline constexpr uint32_t RCC_CCIPR1_OFFSET = 0xE0;
inline constexpr uint32_t RCC_CCIPR2_OFFSET = 0xE4;
inline constexpr uint32_t RCC_BDCR_LSEON = 1u << 0;
inline constexpr uint32_t RCC_BDCR_LSERDY = 1u << 1;
inline constexpr uint32_t RCC_BDCR_LSEBYP = 1u << 2;
inline constexpr uint32_t RCC_BDCR_LSEDRV_Msk = 3u << 3;
inline constexpr uint32_t RCC_BDCR_RTCSEL_Pos = 8;          // enum RccRtcsel
inline constexpr uint32_t RCC_BDCR_RTCSEL_Msk = 3u << 8;
inline constexpr uint32_t RCC_BDCR_RTCEN = 1u << 15;
inline constexpr uint32_t RCC_BDCR_BDRST = 1u << 16;
// Oscillators of the Torvane board.
inline constexpr uint32_t HSE_VALUE = 16000000u;
inline constexpr uint32_t LSE_VALUE = 32768u;
inline constexpr uint32_t MSIS_RESET_VALUE = 4000000u;

inline constexpr uint32_t PWR_VOSR_VOS_Pos = 16;            // 3: range 1, the highest
inline constexpr uint32_t PWR_VOSR_BOOSTEN = 1u << 18;
inline constexpr uint32_t PWR_VOSR_VOSRDY = 1u << 15;
inline constexpr uint32_t PWR_VOSR_BOOSTRDY = 1u << 14;
inline constexpr uint32_t PWR_VOSR_USBPWREN = 1u << 19;
inline constexpr uint32_t PWR_VOSR_USBBOOSTEN = 1u << 20;
inline constexpr uint32_t PWR_SVMCR_USV = 1u << 28;
inline constexpr uint32_t FLASH_ACR_LATENCY_Msk = 0xFu;
inline constexpr uint32_t FLASH_ACR_PRFTEN = 1u << 8;

inline constexpr uint32_t ICACHE_BASE = 0x40030400u;
struct ICACHE_TypeDef {
    stm32u5::Reg32 CR;
};
inline constexpr uint32_t ICACHE_CR_EN = 1u << 0;
#define ICACHE STM32U5_BLOCK(ICACHE_TypeDef, ICACHE_BASE)

// ---- GPDMA1 --------------------------------------------------------------------------------------

inline constexpr uint32_t GPDMA1_BASE = 0x40020000u;
inline constexpr uint32_t LPDMA1_BASE = 0x46025000u;
inline constexpr uint32_t DMA_CHANNEL_OFFSET = 0x50u;
inline constexpr uint32_t DMA_CHANNEL_STRIDE = 0x80u;

struct DMA_Channel_TypeDef {
    stm32u5::Reg32 CLBAR;  // 0x00
    uint32_t RESERVED0[2];
    stm32u5::Reg32 CFCR;   // 0x0C flag clear
    stm32u5::Reg32 CSR;    // 0x10 status
    stm32u5::Reg32 CCR;    // 0x14 control
    uint32_t RESERVED1[10];
    stm32u5::Reg32 CTR1;   // 0x40
    stm32u5::Reg32 CTR2;
    stm32u5::Reg32 CBR1;
    stm32u5::Reg32 CSAR;
    stm32u5::Reg32 CDAR;   // 0x50
    stm32u5::Reg32 CTR3;
    stm32u5::Reg32 CBR2;
    uint32_t RESERVED2[8];
    stm32u5::Reg32 CLLR;   // 0x7C
};
static_assert(offsetof(DMA_Channel_TypeDef, CCR) == 0x14 && offsetof(DMA_Channel_TypeDef, CDAR) == 0x50 &&
              offsetof(DMA_Channel_TypeDef, CLLR) == 0x7C);

inline constexpr uint32_t DMA_CCR_EN = 1u << 0;
inline constexpr uint32_t DMA_CCR_RESET = 1u << 1;
inline constexpr uint32_t DMA_CCR_SUSP = 1u << 2;
inline constexpr uint32_t DMA_CCR_TCIE = 1u << 8;
inline constexpr uint32_t DMA_CSR_IDLEF = 1u << 0;
inline constexpr uint32_t DMA_CSR_TCF = 1u << 8;
inline constexpr uint32_t DMA_CFCR_TCF = 1u << 8;
inline constexpr uint32_t DMA_CTR2_REQSEL_Msk = 0x7Fu;
inline constexpr uint32_t DMA_CTR2_DREQ = 1u << 10;
inline constexpr uint32_t DMA_CTR1_SINC = 1u << 3;
inline constexpr uint32_t DMA_CTR1_SBL_Pos = 4;   // source burst length - 1
inline constexpr uint32_t DMA_CTR1_DBL_Pos = 20;  // destination burst length - 1
inline constexpr uint32_t DMA_CTR1_DDW_Pos = 16;  // destination data width: log2 of its bytes
inline constexpr uint32_t DMA_CTR2_BREQ = 1u << 11;
inline constexpr uint32_t DMA_CTR2_TRIGM_Pos = 14;   // values: stm32u5::DmaTrigm
inline constexpr uint32_t DMA_CTR2_TRIGSEL_Pos = 16;
inline constexpr uint32_t DMA_CTR2_TRIGSEL_Msk = 0x3Fu << 16;
inline constexpr uint32_t DMA_CTR2_TRIGPOL_Pos = 24;  // values: stm32u5::DmaTrigpol
inline constexpr uint32_t DMA_CLLR_LA_Msk = 0xFFFCu;
inline constexpr uint32_t DMA_CLLR_ULL = 1u << 16;
inline constexpr uint32_t DMA_CLLR_UDA = 1u << 27;
inline constexpr uint32_t DMA_CLLR_USA = 1u << 28;
inline constexpr uint32_t DMA_CLLR_UB1 = 1u << 29;
inline constexpr uint32_t DMA_CLLR_UT2 = 1u << 30;
inline constexpr uint32_t DMA_CLLR_UT1 = 1u << 31;
inline constexpr uint32_t DMA_CSR_TCF_IDLE = 1u << 0;
inline constexpr uint32_t GPDMA1_REQUEST_SPI2_TX = 9;
inline constexpr uint32_t GPDMA1_REQUEST_OCTOSPI1 = 40;
inline constexpr uint32_t GPDMA1_TRIGGER_TIM5_TRGO = 46;
inline constexpr uint32_t DMA_CTR1_DINC = 1u << 19;
inline constexpr uint32_t DMA_CCR_PRIO_High = 3u << 22;
inline constexpr uint32_t DMA_CBR1_BNDT_Msk = 0xFFFFu;
inline constexpr uint32_t GPDMA1_REQUEST_UCPD1_TX = 90;
inline constexpr uint32_t GPDMA1_REQUEST_UCPD1_RX = 91;  // the request comes from the destination
inline constexpr uint32_t GPDMA1_REQUEST_USART1_RX = 24, GPDMA1_REQUEST_USART1_TX = 25;
inline constexpr uint32_t GPDMA1_REQUEST_USART2_RX = 26, GPDMA1_REQUEST_USART2_TX = 27;
inline constexpr uint32_t GPDMA1_REQUEST_USART3_RX = 28, GPDMA1_REQUEST_USART3_TX = 29;
inline constexpr uint32_t GPDMA1_REQUEST_UART4_RX = 30, GPDMA1_REQUEST_UART4_TX = 31;
inline constexpr uint32_t GPDMA1_REQUEST_UART5_RX = 32, GPDMA1_REQUEST_UART5_TX = 33;
inline constexpr uint32_t GPDMA1_REQUEST_USART6_RX = 121, GPDMA1_REQUEST_USART6_TX = 122;
inline constexpr uint32_t GPDMA1_REQUEST_SAI1_A = 36;  // 41 is OCTOSPI2's

// A DMA controller: 16 (GPDMA1) or 4 (LPDMA1) channels, 0x80 apart from 0x50.
struct DMA_TypeDef {
    uint32_t RESERVED[DMA_CHANNEL_OFFSET / 4];
    struct {
        DMA_Channel_TypeDef R;
        uint32_t RESERVED[(DMA_CHANNEL_STRIDE - sizeof(DMA_Channel_TypeDef)) / 4];
    } CH[16];
};
static_assert(offsetof(DMA_TypeDef, CH[1]) == DMA_CHANNEL_OFFSET + DMA_CHANNEL_STRIDE);

// ---- USART ---------------------------------------------------------------------------------------

inline constexpr uint32_t USART1_BASE = 0x40013800u;
inline constexpr uint32_t USART2_BASE = 0x40004400u;
inline constexpr uint32_t USART3_BASE = 0x40004800u;
inline constexpr uint32_t UART4_BASE = 0x40004C00u;
inline constexpr uint32_t UART5_BASE = 0x40005000u;
inline constexpr uint32_t USART6_BASE = 0x40006400u;

struct USART_TypeDef {
    stm32u5::Reg32 CR1;    // 0x00
    stm32u5::Reg32 CR2;
    stm32u5::Reg32 CR3;
    stm32u5::Reg32 BRR;    // 0x0C
    stm32u5::Reg32 GTPR;
    stm32u5::Reg32 RTOR;
    stm32u5::Reg32 RQR;    // 0x18
    stm32u5::Reg32 ISR;    // 0x1C
    stm32u5::Reg32 ICR;    // 0x20
    stm32u5::Reg32 RDR;    // 0x24
    stm32u5::Reg32 TDR;    // 0x28
    stm32u5::Reg32 PRESC;  // 0x2C
};
static_assert(offsetof(USART_TypeDef, ISR) == 0x1C && offsetof(USART_TypeDef, PRESC) == 0x2C);

inline constexpr uint32_t USART_CR1_UE = 1u << 0;
inline constexpr uint32_t USART_CR1_RE = 1u << 2;
inline constexpr uint32_t USART_CR1_TE = 1u << 3;
inline constexpr uint32_t USART_CR1_RXNEIE = 1u << 5;
inline constexpr uint32_t USART_CR1_PEIE = 1u << 8;
inline constexpr uint32_t USART_CR1_PS = 1u << 9;
inline constexpr uint32_t USART_CR1_PCE = 1u << 10;
inline constexpr uint32_t USART_CR1_M0 = 1u << 12;
inline constexpr uint32_t USART_CR1_OVER8 = 1u << 15;
inline constexpr uint32_t USART_CR1_M1 = 1u << 28;
inline constexpr uint32_t USART_CR1_FIFOEN = 1u << 29;
inline constexpr uint32_t USART_CR2_STOP_Pos = 12;
inline constexpr uint32_t USART_CR2_STOP_Msk = 3u << 12;  // 0: 1, 1: 0.5, 2: 2, 3: 1.5 stop bits
inline constexpr uint32_t USART_CR2_ABREN = 1u << 20;
inline constexpr uint32_t USART_CR2_ABRMODE_Pos = 21;
inline constexpr uint32_t USART_CR2_ABRMODE_Msk = 3u << 21;
inline constexpr uint32_t USART_CR3_EIE = 1u << 0;
inline constexpr uint32_t USART_CR3_RTSE = 1u << 8;
inline constexpr uint32_t USART_CR3_CTSE = 1u << 9;
inline constexpr uint32_t USART_CR3_RXFTCFG_Pos = 25;
inline constexpr uint32_t USART_CR3_TXFTCFG_Pos = 29;
inline constexpr uint32_t USART_RQR_ABRRQ = 1u << 0;
inline constexpr uint32_t USART_RQR_RXFRQ = 1u << 3;
inline constexpr uint32_t USART_RQR_TXFRQ = 1u << 4;
inline constexpr uint32_t USART_ISR_PE = 1u << 0;
inline constexpr uint32_t USART_ISR_FE = 1u << 1;
inline constexpr uint32_t USART_ISR_NE = 1u << 2;
inline constexpr uint32_t USART_ISR_ORE = 1u << 3;
inline constexpr uint32_t USART_ISR_RXNE = 1u << 5;   // RXFNE with the FIFO on
inline constexpr uint32_t USART_ISR_TC = 1u << 6;
inline constexpr uint32_t USART_ISR_TXE = 1u << 7;    // TXFNF with the FIFO on
inline constexpr uint32_t USART_ISR_ABRE = 1u << 14;
inline constexpr uint32_t USART_ISR_ABRF = 1u << 15;
inline constexpr uint32_t USART_ISR_TEACK = 1u << 21;
inline constexpr uint32_t USART_ISR_REACK = 1u << 22;
inline constexpr uint32_t USART_ISR_TXFE = 1u << 23;
inline constexpr uint32_t USART_ICR_PECF = 1u << 0;
inline constexpr uint32_t USART_ICR_FECF = 1u << 1;
inline constexpr uint32_t USART_ICR_NECF = 1u << 2;
inline constexpr uint32_t USART_ICR_ORECF = 1u << 3;
inline constexpr uint32_t USART_RDR_OFFSET = 0x24u;
inline constexpr uint32_t USART_TDR_OFFSET = 0x28u;

// ---- I2C -----------------------------------------------------------------------------------------

inline constexpr uint32_t I2C1_BASE = 0x40005400u;

struct I2C_TypeDef {
    stm32u5::Reg32 CR1;       // 0x00
    stm32u5::Reg32 CR2;
    stm32u5::Reg32 OAR1;
    stm32u5::Reg32 OAR2;
    stm32u5::Reg32 TIMINGR;   // 0x10
    stm32u5::Reg32 TIMEOUTR;
    stm32u5::Reg32 ISR;       // 0x18
    stm32u5::Reg32 ICR;
    stm32u5::Reg32 PECR;
    stm32u5::Reg32 RXDR;      // 0x24
    stm32u5::Reg32 TXDR;      // 0x28
};
static_assert(offsetof(I2C_TypeDef, ISR) == 0x18 && offsetof(I2C_TypeDef, TXDR) == 0x28);

inline constexpr uint32_t I2C_CR1_PE = 1u << 0;
inline constexpr uint32_t I2C_CR2_SADD_Msk = 0x3FFu;
inline constexpr uint32_t I2C_CR2_RD_WRN = 1u << 10;
inline constexpr uint32_t I2C_CR2_ADD10 = 1u << 11;
inline constexpr uint32_t I2C_CR2_START = 1u << 13;
inline constexpr uint32_t I2C_CR2_STOP = 1u << 14;
inline constexpr uint32_t I2C_CR2_NBYTES_Pos = 16;
inline constexpr uint32_t I2C_CR2_NBYTES_Msk = 0xFFu << 16;
inline constexpr uint32_t I2C_CR2_RELOAD = 1u << 24;
inline constexpr uint32_t I2C_CR2_AUTOEND = 1u << 25;
inline constexpr uint32_t I2C_ISR_TXE = 1u << 0;
inline constexpr uint32_t I2C_ISR_TXIS = 1u << 1;
inline constexpr uint32_t I2C_ISR_RXNE = 1u << 2;
inline constexpr uint32_t I2C_ISR_NACKF = 1u << 4;
inline constexpr uint32_t I2C_ISR_STOPF = 1u << 5;
inline constexpr uint32_t I2C_ISR_TC = 1u << 6;
inline constexpr uint32_t I2C_ISR_TCR = 1u << 7;
inline constexpr uint32_t I2C_ISR_BUSY = 1u << 15;
inline constexpr uint32_t I2C_ICR_NACKCF = 1u << 4;
inline constexpr uint32_t I2C_ICR_STOPCF = 1u << 5;

// ---- SPI (the back display's bus) ------------------------------------------------------------------

inline constexpr uint32_t SPI1_BASE = 0x40013000u;

struct SPI_TypeDef {
    stm32u5::Reg32 CR1;    // 0x00
    stm32u5::Reg32 CR2;
    stm32u5::Reg32 CFG1;   // 0x08
    stm32u5::Reg32 CFG2;
    stm32u5::Reg32 IER;    // 0x10
    stm32u5::Reg32 SR;     // 0x14
    stm32u5::Reg32 IFCR;   // 0x18
    stm32u5::Reg32 AUTOCR;
    stm32u5::Reg32 TXDR;   // 0x20
    uint32_t RESERVED0[3];
    stm32u5::Reg32 RXDR;   // 0x30
};
static_assert(offsetof(SPI_TypeDef, TXDR) == 0x20 && offsetof(SPI_TypeDef, RXDR) == 0x30);

inline constexpr uint32_t SPI_CR1_SPE = 1u << 0;
inline constexpr uint32_t SPI_CR1_CSTART = 1u << 9;
inline constexpr uint32_t SPI_CR1_SSI = 1u << 12;
inline constexpr uint32_t SPI_CFG1_DSIZE_Pos = 0;      // bits per frame - 1
inline constexpr uint32_t SPI_CFG1_MBR_Pos = 28;       // 0: kernel clock / 2
inline constexpr uint32_t SPI_CFG2_COMM_Pos = 17;      // 1: simplex transmitter
inline constexpr uint32_t SPI_CFG2_MASTER = 1u << 22;
inline constexpr uint32_t SPI_CFG2_CPHA = 1u << 24;
inline constexpr uint32_t SPI_CFG2_CPOL = 1u << 25;
inline constexpr uint32_t SPI_CFG2_SSM = 1u << 26;
inline constexpr uint32_t SPI_SR_RXP = 1u << 0;
inline constexpr uint32_t SPI_SR_TXP = 1u << 1;
inline constexpr uint32_t SPI_SR_EOT = 1u << 3;
inline constexpr uint32_t SPI_SR_TXTF = 1u << 4;
inline constexpr uint32_t SPI_SR_TXC = 1u << 12;
inline constexpr uint32_t SPI_IFCR_EOTC = 1u << 3;
inline constexpr uint32_t SPI_IFCR_TXTFC = 1u << 4;

// ---- RNG -----------------------------------------------------------------------------------------

inline constexpr uint32_t RNG_BASE = 0x420C0800u;

struct RNG_TypeDef {
    stm32u5::Reg32 CR;  // 0x00
    stm32u5::Reg32 SR;  // 0x04
    stm32u5::Reg32 DR;  // 0x08
};

inline constexpr uint32_t RNG_CR_RNGEN = 1u << 2;
inline constexpr uint32_t RNG_SR_DRDY = 1u << 0;
inline constexpr uint32_t RNG_SR_SECS = 1u << 2;
inline constexpr uint32_t RNG_SR_SEIS = 1u << 6;

// ---- SAI1 ----------------------------------------------------------------------------------------

inline constexpr uint32_t SAI1_BASE = 0x40015400u;

struct SAI_Block_TypeDef {
    stm32u5::Reg32 CR1;    // 0x04 (block A)
    stm32u5::Reg32 CR2;
    stm32u5::Reg32 FRCR;
    stm32u5::Reg32 SLOTR;
    stm32u5::Reg32 IMR;
    stm32u5::Reg32 SR;
    stm32u5::Reg32 CLRFR;
    stm32u5::Reg32 DR;
};

struct SAI_TypeDef {
    stm32u5::Reg32 GCR;    // 0x00
    SAI_Block_TypeDef A;   // 0x04
};
static_assert(offsetof(SAI_TypeDef, A) == 0x04);

inline constexpr uint32_t SAI_xCR1_MODE_Pos = 0;     // 0: master transmitter
inline constexpr uint32_t SAI_xCR1_DS_Pos = 5;       // 4: 16 bits
inline constexpr uint32_t SAI_xCR1_SAIEN = 1u << 16;
inline constexpr uint32_t SAI_xCR1_DMAEN = 1u << 17;
inline constexpr uint32_t SAI_xCR1_MCKDIV_Pos = 20;  // 6 bits
inline constexpr uint32_t SAI_xCR1_OSR = 1u << 26;
inline constexpr uint32_t SAI_xCR1_MCKEN = 1u << 27;

// ---- USB high-speed controller (only its clocks are touched) ---------------------------------------

inline constexpr uint32_t SYSCFG_BASE = 0x46000400u;

#define GPDMA1 STM32U5_BLOCK(DMA_TypeDef, GPDMA1_BASE)
#define LPDMA1 STM32U5_BLOCK(DMA_TypeDef, LPDMA1_BASE)
#define USART1 STM32U5_BLOCK(USART_TypeDef, USART1_BASE)
#define USART2 STM32U5_BLOCK(USART_TypeDef, USART2_BASE)
#define USART3 STM32U5_BLOCK(USART_TypeDef, USART3_BASE)
#define UART4 STM32U5_BLOCK(USART_TypeDef, UART4_BASE)
#define UART5 STM32U5_BLOCK(USART_TypeDef, UART5_BASE)
#define USART6 STM32U5_BLOCK(USART_TypeDef, USART6_BASE)
#define I2C1 STM32U5_BLOCK(I2C_TypeDef, I2C1_BASE)
#define SPI1 STM32U5_BLOCK(SPI_TypeDef, SPI1_BASE)
#define RNG STM32U5_BLOCK(RNG_TypeDef, RNG_BASE)
#define SAI1 STM32U5_BLOCK(SAI_TypeDef, SAI1_BASE)

// The core clock in Hz, kept by the clock driver (4 MHz from reset).
extern "C" uint32_t SystemCoreClock;

// ---- TIM5 (the matrix's scan timer) and TIM8 (its grey clock) --------------------------------------

inline constexpr uint32_t TIM5_BASE = 0x40000C00u;
inline constexpr uint32_t TIM8_BASE = 0x40013400u;

struct TIM_TypeDef {
    stm32u5::Reg32 CR1;    // 0x00
    stm32u5::Reg32 CR2;
    stm32u5::Reg32 SMCR;
    stm32u5::Reg32 DIER;   // 0x0C
    stm32u5::Reg32 SR;     // 0x10
    stm32u5::Reg32 EGR;
    stm32u5::Reg32 CCMR1;  // 0x18
    stm32u5::Reg32 CCMR2;
    stm32u5::Reg32 CCER;   // 0x20
    stm32u5::Reg32 CNT;
    stm32u5::Reg32 PSC;    // 0x28
    stm32u5::Reg32 ARR;
    stm32u5::Reg32 RCR;    // 0x30
    stm32u5::Reg32 CCR1;
    stm32u5::Reg32 CCR2;
    stm32u5::Reg32 CCR3;
    stm32u5::Reg32 CCR4;   // 0x40
    stm32u5::Reg32 BDTR;
};
static_assert(offsetof(TIM_TypeDef, CCR1) == 0x34 && offsetof(TIM_TypeDef, BDTR) == 0x44);

inline constexpr uint32_t TIM_CR1_CEN = 1u << 0;
inline constexpr uint32_t TIM_CR1_OPM = 1u << 3;
inline constexpr uint32_t TIM_CR2_MMS_Update = 2u << 4;
inline constexpr uint32_t TIM_SMCR_SMS_Trigger = 6u;
inline constexpr uint32_t TIM_SMCR_TS_Pos = 4;  // TS[2:0]; TS[4:3] at bits 20-21
inline constexpr uint32_t TIM_DIER_UIE = 1u << 0;
inline constexpr uint32_t TIM_DIER_CC1IE = 1u << 1;
inline constexpr uint32_t TIM_SR_UIF = 1u << 0;
inline constexpr uint32_t TIM_SR_CC1IF = 1u << 1;
inline constexpr uint32_t TIM_EGR_UG = 1u << 0;
inline constexpr uint32_t TIM_CCMR_OC1M_Pos = 4;   // and OC2M at 12 (OC3M/OC4M alike in CCMR2)
inline constexpr uint32_t TIM_OCMODE_Toggle = 3u;
inline constexpr uint32_t TIM_OCMODE_Pwm1 = 6u;
inline constexpr uint32_t TIM_CCER_CC1E = 1u << 0;
inline constexpr uint32_t TIM_CCER_CC1P = 1u << 1;
inline constexpr uint32_t TIM_CCER_CC2E = 1u << 4;
inline constexpr uint32_t TIM_CCER_CC2P = 1u << 5;
inline constexpr uint32_t TIM_CCER_CC4NE = 1u << 14;
inline constexpr uint32_t TIM_CCER_CC4NP = 1u << 15;
inline constexpr uint32_t TIM_BDTR_MOE = 1u << 15;

#define TIM5 STM32U5_BLOCK(TIM_TypeDef, TIM5_BASE)
#define TIM8 STM32U5_BLOCK(TIM_TypeDef, TIM8_BASE)

// ---- SPI2 (the matrix's scan shift register) -------------------------------------------------------

inline constexpr uint32_t SPI2_BASE = 0x40003800u;
inline constexpr uint32_t SPI_CFG1_TXDMAEN = 1u << 15;
#define SPI2 STM32U5_BLOCK(SPI_TypeDef, SPI2_BASE)

// ---- OCTOSPI1 and its I/O manager (the matrix's LED-driver chain) ----------------------------------

inline constexpr uint32_t OCTOSPI1_BASE = 0x420D1400u;
inline constexpr uint32_t OCTOSPIM_BASE = 0x420C4000u;

struct OCTOSPI_TypeDef {
    stm32u5::Reg32 CR;     // 0x00
    uint32_t RESERVED0;
    stm32u5::Reg32 DCR1;   // 0x08
    stm32u5::Reg32 DCR2;
    stm32u5::Reg32 DCR3;
    stm32u5::Reg32 DCR4;
    uint32_t RESERVED1[2];
    stm32u5::Reg32 SR;     // 0x20
    stm32u5::Reg32 FCR;
    uint32_t RESERVED2[6];
    stm32u5::Reg32 DLR;    // 0x40
    uint32_t RESERVED3;
    stm32u5::Reg32 AR;     // 0x48
    uint32_t RESERVED4;
    stm32u5::Reg32 DR;     // 0x50
    uint32_t RESERVED5[43];
    stm32u5::Reg32 CCR;    // 0x100
    uint32_t RESERVED6;
    stm32u5::Reg32 TCR;    // 0x108
    uint32_t RESERVED7;
    stm32u5::Reg32 IR;     // 0x110
};
static_assert(offsetof(OCTOSPI_TypeDef, DR) == 0x50 && offsetof(OCTOSPI_TypeDef, CCR) == 0x100 &&
              offsetof(OCTOSPI_TypeDef, IR) == 0x110);

struct OCTOSPIM_TypeDef {
    stm32u5::Reg32 CR;      // 0x00
    stm32u5::Reg32 PCR[8];  // 0x04: port 1, 0x08: port 2, …
};

inline constexpr uint32_t OCTOSPI_CR_EN = 1u << 0;
inline constexpr uint32_t OCTOSPI_CR_DMAEN = 1u << 2;
inline constexpr uint32_t OCTOSPI_CR_FTHRES_Pos = 8;  // the request asks for FTHRES + 1 free FIFO bytes
inline constexpr uint32_t OCTOSPI_CR_FMODE_Msk = 3u << 28;  // 0: indirect write
inline constexpr uint32_t OCTOSPI_DCR1_DEVSIZE_Pos = 16;
inline constexpr uint32_t OCTOSPI_DCR2_PRESCALER_Msk = 0xFFu;  // clock = kernel / (PRESCALER + 1)
inline constexpr uint32_t OCTOSPI_SR_TCF = 1u << 1;
inline constexpr uint32_t OCTOSPI_SR_BUSY = 1u << 5;
inline constexpr uint32_t OCTOSPI_CCR_DMODE_Pos = 24;  // 2: data on two lines
inline constexpr uint32_t OCTOSPI_DR_OFFSET = 0x50;
inline constexpr uint32_t OCTOSPIM_PCR_CLKEN = 1u << 0;
inline constexpr uint32_t OCTOSPIM_PCR_NCSEN = 1u << 8;
inline constexpr uint32_t OCTOSPIM_PCR_IOLEN = 1u << 16;

#define OCTOSPI1 STM32U5_BLOCK(OCTOSPI_TypeDef, OCTOSPI1_BASE)
#define OCTOSPIM STM32U5_BLOCK(OCTOSPIM_TypeDef, OCTOSPIM_BASE)

// ---- UCPD1 (USB Type-C and Power Delivery physical layer) -----------------------------------------

inline constexpr uint32_t UCPD1_BASE = 0x4000DC00u;

struct UCPD_TypeDef {
    stm32u5::Reg32 CFG1;        // 0x00
    stm32u5::Reg32 CFG2;
    stm32u5::Reg32 CFG3;
    stm32u5::Reg32 CR;          // 0x0C
    stm32u5::Reg32 IMR;         // 0x10
    stm32u5::Reg32 SR;          // 0x14
    stm32u5::Reg32 ICR;         // 0x18
    stm32u5::Reg32 TX_ORDSET;   // 0x1C
    stm32u5::Reg32 TX_PAYSZ;    // 0x20
    stm32u5::Reg32 TXDR;        // 0x24
    stm32u5::Reg32 RX_ORDSET;   // 0x28
    stm32u5::Reg32 RX_PAYSZ;    // 0x2C
    stm32u5::Reg32 RXDR;        // 0x30
    stm32u5::Reg32 RX_ORDEXT1;  // 0x34
    stm32u5::Reg32 RX_ORDEXT2;  // 0x38
};
static_assert(offsetof(UCPD_TypeDef, TXDR) == 0x24 && offsetof(UCPD_TypeDef, RX_ORDEXT2) == 0x38);

inline constexpr uint32_t UCPD_CFG1_HBITCLKDIV_Pos = 0;
inline constexpr uint32_t UCPD_CFG1_IFRGAP_Pos = 6;
inline constexpr uint32_t UCPD_CFG1_TRANSWIN_Pos = 11;
inline constexpr uint32_t UCPD_CFG1_PSC_UCPDCLK_Pos = 17;
inline constexpr uint32_t UCPD_CFG1_RXORDSETEN_Pos = 20;
inline constexpr uint32_t UCPD_CFG1_RXORDSETEN_Msk = 0x1FFu << 20;
inline constexpr uint32_t UCPD_CFG1_TXDMAEN = 1u << 29;
inline constexpr uint32_t UCPD_CFG1_RXDMAEN = 1u << 30;
inline constexpr uint32_t UCPD_CFG1_UCPDEN = 1u << 31;

inline constexpr uint32_t UCPD_CR_TXSEND = 1u << 2;
inline constexpr uint32_t UCPD_CR_TXHRST = 1u << 3;
inline constexpr uint32_t UCPD_CR_PHYRXEN = 1u << 5;
inline constexpr uint32_t UCPD_CR_PHYCCSEL = 1u << 6;
inline constexpr uint32_t UCPD_CR_ANASUBMODE_Pos = 7;
inline constexpr uint32_t UCPD_CR_ANASUBMODE_Msk = 3u << 7;
inline constexpr uint32_t UCPD_CR_ANAMODE = 1u << 9;  // 1: sink
inline constexpr uint32_t UCPD_CR_CCENABLE_Pos = 10;
inline constexpr uint32_t UCPD_CR_CCENABLE_Msk = 3u << 10;
inline constexpr uint32_t UCPD_CR_FRSRXEN = 1u << 16;
inline constexpr uint32_t UCPD_CR_CC1TCDIS = 1u << 20;
inline constexpr uint32_t UCPD_CR_CC2TCDIS = 1u << 21;

// IMR, SR and ICR share the bit positions (ICR: the CF bits of the events).
inline constexpr uint32_t UCPD_SR_TXIS = 1u << 0;
inline constexpr uint32_t UCPD_SR_TXMSGDISC = 1u << 1;
inline constexpr uint32_t UCPD_SR_TXMSGSENT = 1u << 2;
inline constexpr uint32_t UCPD_SR_TXMSGABT = 1u << 3;
inline constexpr uint32_t UCPD_SR_HRSTDISC = 1u << 4;
inline constexpr uint32_t UCPD_SR_HRSTSENT = 1u << 5;
inline constexpr uint32_t UCPD_SR_TXUND = 1u << 6;
inline constexpr uint32_t UCPD_SR_RXNE = 1u << 8;
inline constexpr uint32_t UCPD_SR_RXORDDET = 1u << 9;
inline constexpr uint32_t UCPD_SR_RXHRSTDET = 1u << 10;
inline constexpr uint32_t UCPD_SR_RXOVR = 1u << 11;
inline constexpr uint32_t UCPD_SR_RXMSGEND = 1u << 12;
inline constexpr uint32_t UCPD_SR_RXERR = 1u << 13;
inline constexpr uint32_t UCPD_SR_TYPECEVT1 = 1u << 14;
inline constexpr uint32_t UCPD_SR_TYPECEVT2 = 1u << 15;
inline constexpr uint32_t UCPD_SR_TYPEC_VSTATE_CC1_Pos = 16;
inline constexpr uint32_t UCPD_SR_TYPEC_VSTATE_CC2_Pos = 18;
inline constexpr uint32_t UCPD_SR_FRSEVT = 1u << 20;
inline constexpr uint32_t UCPD_RX_ORDSET_RXORDSET_Msk = 7u;
inline constexpr uint32_t UCPD_TX_ORDSET_SOP = 0x8E318u;  // Sync-1 Sync-1 Sync-1 Sync-2

#define UCPD1 STM32U5_BLOCK(UCPD_TypeDef, UCPD1_BASE)

// ---- SDMMC1 --------------------------------------------------------------------------------------

inline constexpr uint32_t SDMMC1_BASE = 0x420C8000u;

struct SDMMC_TypeDef {
    stm32u5::Reg32 POWER;      // 0x00
    stm32u5::Reg32 CLKCR;      // 0x04
    stm32u5::Reg32 ARG;        // 0x08
    stm32u5::Reg32 CMD;        // 0x0C
    stm32u5::Reg32 RESPCMD;    // 0x10
    stm32u5::Reg32 RESP1;      // 0x14
    stm32u5::Reg32 RESP2;
    stm32u5::Reg32 RESP3;
    stm32u5::Reg32 RESP4;      // 0x20
    stm32u5::Reg32 DTIMER;     // 0x24
    stm32u5::Reg32 DLEN;       // 0x28
    stm32u5::Reg32 DCTRL;      // 0x2C
    stm32u5::Reg32 DCOUNT;     // 0x30
    stm32u5::Reg32 STA;        // 0x34
    stm32u5::Reg32 ICR;        // 0x38
    stm32u5::Reg32 MASK;       // 0x3C
    stm32u5::Reg32 ACKTIME;    // 0x40
    uint32_t RESERVED0[3];
    stm32u5::Reg32 IDMACTRL;   // 0x50
    stm32u5::Reg32 IDMABSIZE;
    stm32u5::Reg32 IDMABASE0;  // 0x58
    uint32_t RESERVED1[9];
    stm32u5::Reg32 FIFO;       // 0x80
};
static_assert(offsetof(SDMMC_TypeDef, STA) == 0x34 && offsetof(SDMMC_TypeDef, IDMACTRL) == 0x50 &&
              offsetof(SDMMC_TypeDef, FIFO) == 0x80);

inline constexpr uint32_t SDMMC_POWER_PWRCTRL_ON = 3u;
inline constexpr uint32_t SDMMC_CLKCR_CLKDIV_Msk = 0x3FFu;
inline constexpr uint32_t SDMMC_CLKCR_PWRSAV = 1u << 12;
inline constexpr uint32_t SDMMC_CLKCR_WIDBUS_Pos = 14;  // 0: 1 bit, 1: 4 bits, 2: 8 bits
inline constexpr uint32_t SDMMC_CLKCR_WIDBUS_Msk = 3u << SDMMC_CLKCR_WIDBUS_Pos;
inline constexpr uint32_t SDMMC_CLKCR_HWFC_EN = 1u << 17;
inline constexpr uint32_t SDMMC_CLKCR_DDR = 1u << 18;
inline constexpr uint32_t SDMMC_CLKCR_BUSSPEED = 1u << 19;
inline constexpr uint32_t SDMMC_CMD_CMDTRANS = 1u << 6;
inline constexpr uint32_t SDMMC_CMD_CMDSTOP = 1u << 7;
inline constexpr uint32_t SDMMC_CMD_WAITRESP_Pos = 8;  // 0 none, 1 short, 2 short without CRC, 3 long
inline constexpr uint32_t SDMMC_CMD_CPSMEN = 1u << 12;
inline constexpr uint32_t SDMMC_STA_CCRCFAIL = 1u << 0;
inline constexpr uint32_t SDMMC_STA_DCRCFAIL = 1u << 1;
inline constexpr uint32_t SDMMC_STA_CTIMEOUT = 1u << 2;
inline constexpr uint32_t SDMMC_STA_DTIMEOUT = 1u << 3;
inline constexpr uint32_t SDMMC_STA_TXUNDERR = 1u << 4;
inline constexpr uint32_t SDMMC_STA_RXOVERR = 1u << 5;
inline constexpr uint32_t SDMMC_STA_CMDREND = 1u << 6;
inline constexpr uint32_t SDMMC_STA_CMDSENT = 1u << 7;
inline constexpr uint32_t SDMMC_STA_DATAEND = 1u << 8;
inline constexpr uint32_t SDMMC_STA_DBCKEND = 1u << 10;
inline constexpr uint32_t SDMMC_STA_DABORT = 1u << 11;
inline constexpr uint32_t SDMMC_STA_DPSMACT = 1u << 12;
inline constexpr uint32_t SDMMC_STA_CPSMACT = 1u << 13;
inline constexpr uint32_t SDMMC_STA_RXFIFOE = 1u << 19;
inline constexpr uint32_t SDMMC_STA_BUSYD0 = 1u << 20;
inline constexpr uint32_t SDMMC_STA_BUSYD0END = 1u << 21;
inline constexpr uint32_t SDMMC_STA_IDMATE = 1u << 27;
inline constexpr uint32_t SDMMC_STATIC_FLAGS = 0x002005FFu;  // command and data flags software clears
inline constexpr uint32_t SDMMC_DCTRL_DTEN = 1u << 0;
inline constexpr uint32_t SDMMC_DCTRL_DTDIR = 1u << 1;  // card to host
inline constexpr uint32_t SDMMC_DCTRL_DBLOCKSIZE_Pos = 4;
inline constexpr uint32_t SDMMC_DCTRL_FIFORST = 1u << 13;
inline constexpr uint32_t SDMMC_IDMACTRL_IDMAEN = 1u << 0;

#define SDMMC1 STM32U5_BLOCK(SDMMC_TypeDef, SDMMC1_BASE)
