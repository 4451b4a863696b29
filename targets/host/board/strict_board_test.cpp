// The strict board refuses what the chip refuses: an access to a block whose bus clock is off or
// that is held in reset, a reserved bit written as 1, a locked field changed, a value the model
// does not implement; and lets through what the chip allows. One firmware fragment per rule kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "board/board.h"
#include "stm32u5/stm32u5xx.h"

namespace {

stm32u5::Reg32& rcc_word(uint32_t offset) {
    return *reinterpret_cast<stm32u5::Reg32*>(reinterpret_cast<uint8_t*>(RCC) + offset);
}

constexpr uint32_t kApb1Enr1 = 0x9C, kApb2Enr = 0xA4, kApb2Rstr = 0x7C, kAhb2Enr1 = 0x8C;
constexpr uint32_t kUsart1 = 1u << 14, kUsart3 = 1u << 18, kGpioA = 1u << 0, kI2c1 = 1u << 21, kSpi1 = 1u << 12;

void unlock_flash() {
    FLASH->NSKEYR = FLASH_KEY1;
    FLASH->NSKEYR = FLASH_KEY2;
}

struct Case {
    const char* what;
    void (*fragment)();
    const char* error;  // the run's model error, "" when the chip allows the accesses
};

const Case kCases[] = {
    // Bus clock and reset (the database's rcc.enable and rcc.reset of each block).
    {"a read with the bus clock off", [] { (void)uint32_t(SPI1->CR1); },
     "SPI1 CR1: read while its bus clock is off (RCC APB2ENR.SPI1EN = 0)"},
    {"a write with the bus clock off", [] { USART3->BRR = 1389; },
     "USART3 BRR: written while its bus clock is off (RCC APB1ENR1.USART3EN = 0)"},
    {"the power controller before PWREN", [] { (void)uint32_t(PWR->VOSR); },
     "PWR VOSR: read while its bus clock is off (RCC AHB3ENR.PWREN = 0)"},
    {"a write while held in reset",
     [] {
         rcc_word(kApb2Enr) = rcc_word(kApb2Enr) | kUsart1;
         rcc_word(kApb2Rstr) = rcc_word(kApb2Rstr) | kUsart1;
         USART1->CR1 = 0;
     },
     "USART1 CR1: written while it is held in reset (RCC APB2RSTR.USART1RST = 1)"},
    {"clocked and out of reset",
     [] {
         rcc_word(kApb2Enr) = rcc_word(kApb2Enr) | kUsart1;
         USART1->CR1 = 0;
     },
     ""},
    {"a block without an enable bit", [] { EXTI->RTSR(0) = 1; }, ""},
    {"the flash interface, clocked from reset", [] { (void)uint32_t(FLASH->ACR); }, ""},
    // Reserved bits: what no field of the database covers.
    {"a reserved bit of the clock controller", [] { RCC->CR = RCC->CR | (1u << 11); },
     "RCC CR bit 11: a reserved bit written as 1 (no field of the chip's rcc_u5 CR holds it; reserved bits must be kept at "
     "0)"},
    {"an offset where the block has no register", [] { rcc_word(0x04) = 1; },
     "RCC offset 0x4 bit 0: written as 1 where the chip's rcc_u5 block has no register (reserved)"},
    {"an array field of the database (PLL3ON)", [] { RCC->CR = RCC->CR | (1u << 28); }, ""},
    {"a reserved bit of a model without rules of its own",
     [] {
         rcc_word(kAhb2Enr1) = rcc_word(kAhb2Enr1) | kGpioA;
         GPIOA->OTYPER = 1u << 16;
     },
     "GPIOA OTYPER bit 16: a reserved bit written as 1 (no field of the chip's gpio_v2 OTYPER holds it; reserved bits must "
     "be kept at 0)"},
    // Locked fields and key sequences.
    {"the flash control register while locked", [] { FLASH->NSCR = FLASH_NSCR_PER; },
     "FLASH NSCR.PER: changed while LOCK = 1 (FLASH_NSCR is write-protected until the NSKEYR key sequence)"},
    {"setting LOCK again", [] { FLASH->NSCR = FLASH->NSCR | FLASH_NSCR_LOCK; }, ""},
    {"the flash control register unlocked",
     [] {
         unlock_flash();
         FLASH->NSCR = FLASH_NSCR_PER;
     },
     ""},
    {"a wrong key", [] { FLASH->NSKEYR = FLASH_KEY2; },
     "FLASH NSKEYR.NSKEYR = 0xCDEF89AB: a wrong key (expected KEY1 0x45670123); the chip answers with a bus error and keeps "
     "FLASH_NSCR locked until the next reset"},
    {"a wrong option-byte key",
     [] {
         unlock_flash();
         FLASH->OPTKEYR = FLASH_OPTKEY1;
         FLASH->OPTKEYR = FLASH_OPTKEY1;
     },
     "FLASH OPTKEYR.OPTKEYR = 0x08192A3B: a wrong key (expected OPTKEY2 0x4C5D6E7F); the chip answers with a bus error and "
     "keeps the option bytes locked until the next reset"},
    {"the option bytes while OPTLOCK = 1",
     [] {
         unlock_flash();
         FLASH->OPTR = 1;
     },
     "FLASH OPTR.RDP: changed while OPTLOCK = 1 (the option bytes are write-protected until the OPTKEYR key sequence)"},
    {"the I2C timing while the controller is enabled",
     [] {
         rcc_word(kApb1Enr1) = rcc_word(kApb1Enr1) | kI2c1;
         I2C1->CR1 = I2C_CR1_PE;
         I2C1->TIMINGR = 1;
     },
     "I2C1 TIMINGR.SCLL: changed while PE = 1 (configured only while the I2C is disabled, PE = 0)"},
    {"the SPI configuration while the SPI is enabled",
     [] {
         rcc_word(kApb2Enr) = rcc_word(kApb2Enr) | kSpi1;
         SPI1->CR1 = SPI_CR1_SPE;
         SPI1->CFG1 = 7;
     },
     "SPI1 CFG1.DSIZE: changed while SPE = 1 (write-protected while the SPI is enabled)"},
    {"the SPI configuration before the SPI is enabled",
     [] {
         rcc_word(kApb2Enr) = rcc_word(kApb2Enr) | kSpi1;
         SPI1->CFG1 = 7;
         SPI1->CR1 = SPI_CR1_SPE;
     },
     ""},
    // A value the model does not implement.
    {"a prescaler value the chip does not define",
     [] {
         rcc_word(kApb1Enr1) = rcc_word(kApb1Enr1) | kUsart3;
         USART3->PRESC = 12;
     },
     "USART3 PRESC.PRESCALER: a value the prescaler does not define (0 to 11: Div1 to Div256)"},
};

TEST(StrictBoard, EachRuleKindRefusesWhatTheChipRefusesAndAllowsTheRest) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        static const Case* current;
        current = &c;
        sim::Board board;
        board.expect_model_error(*c.error != '\0');
        const sim::RunResult r = board.run([] { current->fragment(); });
        if (*c.error != '\0') {
            EXPECT_EQ(r.outcome, sim::Outcome::ModelError);
            EXPECT_EQ(r.message, c.error);
        } else {
            EXPECT_EQ(r.outcome, sim::Outcome::Returned) << r.message;
        }
    }
}

// The clock controller is no plain register file: reserved bits and the flags only the hardware
// sets read as the chip has them, whatever was written, and it starts from the chip's reset values.
TEST(StrictBoard, ClockControllerKeepsHardwareFlagsAndReadsItsResetValues) {
    sim::Board board;
    static uint32_t cr_reset, ahb1enr_reset, cr_after, divr_reset;
    const sim::RunResult r = board.run([] {
        cr_reset = RCC->CR;
        ahb1enr_reset = RCC->AHB1ENR;
        divr_reset = RCC->PLL1DIVR;
        RCC->CR = RCC->CR | (1u << 25);  // PLL1RDY without PLL1ON: the hardware's flag, left alone
        cr_after = RCC->CR;
    });
    ASSERT_EQ(r.outcome, sim::Outcome::Returned) << r.message;
    EXPECT_EQ(cr_reset, 0x35u);  // MSIS and MSIK on and ready
    EXPECT_EQ(ahb1enr_reset & 0x100u, 0x100u);  // FLASHEN
    EXPECT_EQ(divr_reset, 0x01010280u);
    EXPECT_EQ(cr_after, 0x35u);
}

}  // namespace
