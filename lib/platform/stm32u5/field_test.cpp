// Register fields as the generated definitions place them: split fields (the timers' SMCR.TS
// over bits 6:4 and 21:20), repeated fields (one per channel or pin, the high run moving with
// them), a field as wide as its register, and a field replaced without touching its neighbours.
#include <gtest/gtest.h>

#include "stm32u5/stm32u5xx.h"

namespace {

using namespace stm32u5;

TEST(RegisterFields, SplitAndRepeatedFieldsLandOnTheirBits) {
    const struct {
        const char* what;
        uint32_t got, expected;
    } cases[] = {
        {"TS = ITR4: TS[4:3] at bits 21:20", TIM_ADV_SMCR_TS(timer::TS::ITR4), 1u << 20},
        {"TS = ITR15 (19): both runs", TIM_ADV_SMCR_TS(timer::TS::ITR15), 3u << 4 | 2u << 20},
        {"SMS = Trigger_Mode: the low run only", TIM_ADV_SMCR_SMS(timer::SMS::Trigger_Mode), 6u},
        {"SMS = Combined_Reset_Trigger: SMS[3] at bit 16", TIM_ADV_SMCR_SMS(timer::SMS::Combined_Reset_Trigger), 1u << 16},
        {"OC2M = PwmMode1 (channel 2 of CCMR1)", TIM_CCMR_Output_OCM[1](timer::OCM::PwmMode1), 6u << 12},
        {"OC2M[3] moves with the channel to bit 24", TIM_CCMR_Output_OCM[1](timer::OCM::Retrigerrable_OPM_Mode_1), 1u << 24},
        {"MODER of pin 15", GPIO_MODER_MODER[15](gpio::MODER::Analog), 3u << 30},
        {"a 32-bit field", OCTOSPI_DR_DATA(0xFFFFFFFFu), 0xFFFFFFFFu},
        {"a value wider than its field stays in it", SPI_CFG1_DSIZE(0xFFu), 0x1Fu},
        {"replacing TS keeps every other bit", TIM_ADV_SMCR_TS.with(0xFFFFFFFFu, timer::TS::ITR0), ~(7u << 4 | 3u << 20)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(RegisterFields, EveryValueReadsBackFromItsRegisterWord) {
    for (uint32_t v = 0; v < 20; ++v) {
        const uint32_t word = TIM_ADV_SMCR_TS(timer::TS(v)) | TIM_ADV_SMCR_SMS(timer::SMS::Gated_Mode);
        EXPECT_EQ(uint32_t(TIM_ADV_SMCR_TS.of(word)), v);
        EXPECT_EQ(TIM_ADV_SMCR_SMS.of(word), timer::SMS::Gated_Mode) << "TS " << v;
    }
    EXPECT_EQ(TIM_ADV_SMCR_TS.mask(), 7u << 4 | 3u << 20);
}

}  // namespace
