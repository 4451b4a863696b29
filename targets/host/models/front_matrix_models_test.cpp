// The scan's timers and trigger-paced DMA channel as the chip has them: TIM8 starts only from
// the internal trigger input the chip wires to TIM5's trigger output, and the scan channel's
// trigger mode decides whether the line codes leave one per TIM5 line or all at once. Settings
// the models do not implement are refused by name. The enumerated values the drivers write are
// the chip database's.
#include "models/front_matrix_models.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "stm32u5/stm32u5_enums.h"
#include "stm32u5/stm32u5xx.h"

namespace {

using stm32u5::DmaTrigm;
using stm32u5::DmaTrigpol;
using stm32u5::TimSms;
using stm32u5::TimTs;

void set_tim(sim::TimerModel& timer, uint32_t base, uint32_t offset, uint32_t value) { timer.write(base + offset, 4, value); }

// TIM8 as the scan driver sets it (138 pulses of 22 cycles per trigger) but for SMCR.
void set_up_tim8(sim::Board& board) {
    set_tim(board.tim8, TIM8_BASE, 0x28, 10);
    set_tim(board.tim8, TIM8_BASE, 0x2C, 1);
    set_tim(board.tim8, TIM8_BASE, 0x30, 137);
    set_tim(board.tim8, TIM8_BASE, 0x20, TIM_CCER_CC4NE);
    set_tim(board.tim8, TIM8_BASE, 0x44, TIM_BDTR_MOE);
    set_tim(board.tim8, TIM8_BASE, 0x00, TIM_CR1_OPM);
}

TEST(FrontScanModels, Tim8StartsOnlyFromTim5OnItsInternalTrigger4) {
    struct Case {
        uint32_t smcr;
        const char* error;  // "" when accepted
    };
    const Case cases[] = {
        // TS = 4 in TS[2:0] is the edge detector of TIM8's own channel 1, not an internal trigger.
        {TIM_SMCR_SMS_Trigger | 4u << TIM_SMCR_TS_Pos,
         "model error: TIM8 SMCR.TS = 4 (TI1F_ED): trigger input not modelled (modelled: ITR4 = TIM5 TRGO)"},
        {stm32u5::tim_smcr_sms(TimSms::Trigger_Mode) | stm32u5::tim_smcr_ts(TimTs::ITR0),
         "model error: TIM8 SMCR.TS = 0 (ITR0): trigger input not modelled (modelled: ITR4 = TIM5 TRGO)"},
        {5u | stm32u5::tim_smcr_ts(TimTs::ITR4), "model error: TIM8 SMCR.SMS = 5: slave mode not modelled (Trigger_Mode is)"},
        {stm32u5::tim_smcr_sms(TimSms::Trigger_Mode) | stm32u5::tim_smcr_ts(TimTs::ITR4), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.smcr);
        sim::Board board;
        board.expect_model_error(*c.error != '\0');
        set_up_tim8(board);
        set_tim(board.tim8, TIM8_BASE, 0x08, c.smcr);
        EXPECT_EQ(board.last_model_error(), c.error);
        EXPECT_EQ(board.front_scan.gclk_per_line(), *c.error ? 0u : 138u);
    }
}

// The scan channel set up on the board as the driver does (24 line codes into SPI2's data
// register on TIM5's trigger), with the trigger fields of `ctr2`, and the scan started.
struct ScanSetup {
    static constexpr uint8_t kCodes[24] = {0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
                                           0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01};
    sim::Board board;
    // The table in device RAM (the DMA's addresses are the device's), at its top end: no run
    // uses it here.
    uint8_t* const table = reinterpret_cast<uint8_t*>(uintptr_t(SRAM_BASE + SRAM_SIZE - sizeof kCodes));

    explicit ScanSetup(uint32_t trigger_fields, bool refused = false) {
        board.expect_model_error(refused);
        std::memcpy(table, kCodes, sizeof kCodes);
        set_up_tim8(board);
        set_tim(board.tim8, TIM8_BASE, 0x08, stm32u5::tim_smcr_sms(TimSms::Trigger_Mode) | stm32u5::tim_smcr_ts(TimTs::ITR4));
        board.spi2.write(SPI2_BASE + 0x08, 4, 7u << SPI_CFG1_DSIZE_Pos | 2u << SPI_CFG1_MBR_Pos | SPI_CFG1_TXDMAEN);
        const uint32_t ch = GPDMA1_BASE + 0x50 + 0x80 * 3;
        board.gpdma1.write(ch + 0x40, 4, DMA_CTR1_SINC);
        board.gpdma1.write(ch + 0x44, 4, GPDMA1_REQUEST_SPI2_TX | DMA_CTR2_DREQ | trigger_fields);
        board.gpdma1.write(ch + 0x48, 4, sizeof kCodes);
        board.gpdma1.write(ch + 0x4C, 4, uint32_t(uintptr_t(table)));
        board.gpdma1.write(ch + 0x50, 4, SPI2_BASE + 0x20);
        board.gpdma1.write(ch + 0x14, 4, DMA_CCR_EN);
        set_tim(board.tim5, TIM5_BASE, 0x28, 16);
        set_tim(board.tim5, TIM5_BASE, 0x2C, 179);
        set_tim(board.tim5, TIM5_BASE, 0x00, TIM_CR1_CEN);
    }
};

constexpr uint32_t kOnTim5 = GPDMA1_TRIGGER_TIM5_TRGO << DMA_CTR2_TRIGSEL_Pos;

TEST(FrontScanModels, TheScanChannelsTriggerModeDecidesWhenTheLineCodesLeave) {
    // Burst: each TIM5 trigger releases one code, a scan line apart.
    {
        ScanSetup scan(stm32u5::dma_ctr2_trigm(DmaTrigm::Burst) | kOnTim5 | stm32u5::dma_ctr2_trigpol(DmaTrigpol::RisingEdge));
        EXPECT_EQ(scan.board.last_model_error(), "");
        const std::vector<uint64_t> departures = scan.board.front_scan.code_departures();
        ASSERT_EQ(departures.size(), 24u);
        for (size_t i = 1; i < departures.size(); ++i) EXPECT_EQ(departures[i] - departures[i - 1], 3060u) << i;
        EXPECT_EQ(scan.board.front_scan.round_cycles(), 24u * 3060u);
        EXPECT_TRUE(scan.board.front_scan.lighting());
    }
    // LinkedListItem: a trigger releases only the link transfer; the item's 24 codes go out at
    // the SPI's speed, every line of the matrix selected for one byte time.
    {
        ScanSetup scan(stm32u5::dma_ctr2_trigm(DmaTrigm::LinkedListItem) | kOnTim5 |
                       stm32u5::dma_ctr2_trigpol(DmaTrigpol::RisingEdge));
        EXPECT_EQ(scan.board.last_model_error(), "");
        const std::vector<uint64_t> departures = scan.board.front_scan.code_departures();
        ASSERT_EQ(departures.size(), 24u);
        const uint64_t byte = scan.board.spi2.byte_cycles();
        EXPECT_NE(byte, 3060u);
        for (size_t i = 1; i < departures.size(); ++i) EXPECT_EQ(departures[i] - departures[i - 1], byte) << i;
        EXPECT_EQ(scan.board.front_scan.round_cycles(), 3060u);
        EXPECT_FALSE(scan.board.front_scan.lighting());
    }
}

TEST(FrontScanModels, TriggerSettingsTheDmaModelDoesNotImplementAreRefusedByName) {
    struct Case {
        uint32_t trigger_fields;
        const char* error;
    };
    const Case cases[] = {
        {stm32u5::dma_ctr2_trigm(DmaTrigm::Block) | kOnTim5 | stm32u5::dma_ctr2_trigpol(DmaTrigpol::RisingEdge),
         "model error: GPDMA1 CH3 TR2.TRIGM = Block: trigger mode not modelled (Burst and LinkedListItem are)"},
        {stm32u5::dma_ctr2_trigm(DmaTrigm::_2DBlock) | kOnTim5 | stm32u5::dma_ctr2_trigpol(DmaTrigpol::RisingEdge),
         "model error: GPDMA1 CH3 TR2.TRIGM = 2DBlock: trigger mode not modelled (Burst and LinkedListItem are)"},
        {stm32u5::dma_ctr2_trigm(DmaTrigm::Burst) | 12u << DMA_CTR2_TRIGSEL_Pos | stm32u5::dma_ctr2_trigpol(DmaTrigpol::RisingEdge),
         "model error: GPDMA1 CH3 TR2.TRIGSEL = 12: trigger input not modelled"},
        {stm32u5::dma_ctr2_trigm(DmaTrigm::Burst) | kOnTim5 | stm32u5::dma_ctr2_trigpol(DmaTrigpol::FallingEdge),
         "model error: GPDMA1 CH3 TR2.TRIGPOL = FallingEdge: trigger polarity not modelled (RisingEdge is)"},
        // A masked trigger: TRIGSEL and TRIGM are ignored.
        {stm32u5::dma_ctr2_trigm(DmaTrigm::Block) | 12u << DMA_CTR2_TRIGSEL_Pos | stm32u5::dma_ctr2_trigpol(DmaTrigpol::NoneAlt), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ScanSetup scan(c.trigger_fields, *c.error != '\0');
        EXPECT_EQ(scan.board.last_model_error(), c.error);
    }
}

// ---- the enumerated values against the chip database ------------------------------------------

cJSON* load_block(const std::string& name) {
    std::ifstream in(std::string(STM32U5_REFERENCE_DIR) + "/registers/" + name + ".json");
    std::stringstream text;
    text << in.rdbuf();
    cJSON_InitHooks(nullptr);  // the host's allocator: a booted image points cJSON at the device heap
    return cJSON_Parse(text.str().c_str());
}

// The value the database gives `variant` of `enum_name` in `block`, or -1.
int database_value(cJSON* block, const char* enum_name, const char* variant) {
    const cJSON* variants = cJSON_GetObjectItem(cJSON_GetObjectItem(block, (std::string("enum/") + enum_name).c_str()), "variants");
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, variants) {
        if (std::string(cJSON_GetObjectItem(item, "name")->valuestring) == variant) {
            return cJSON_GetObjectItem(item, "value")->valueint;
        }
    }
    return -1;
}

TEST(ChipEnums, EveryNamedValueIsTheDatabases) {
    cJSON* timer = load_block("timer_v2");
    cJSON* gpdma = load_block("gpdma_v1");
    ASSERT_NE(timer, nullptr);
    ASSERT_NE(gpdma, nullptr);
    struct Case {
        cJSON* block;
        const char* enum_name;
        const char* variant;
        uint32_t value;
    };
    const Case cases[] = {
        {timer, "SMS", "Disabled", uint32_t(TimSms::Disabled)},
        {timer, "SMS", "Trigger_Mode", uint32_t(TimSms::Trigger_Mode)},
        {timer, "TS", "ITR0", uint32_t(TimTs::ITR0)},
        {timer, "TS", "TI1F_ED", uint32_t(TimTs::TI1F_ED)},
        {timer, "TS", "ITR4", uint32_t(TimTs::ITR4)},
        {timer, "MMS", "Update", TIM_CR2_MMS_Update >> 4},
        {timer, "OCM", "Toggle", TIM_OCMODE_Toggle},
        {timer, "OCM", "PwmMode1", TIM_OCMODE_Pwm1},
        {gpdma, "TRIGM", "Block", uint32_t(DmaTrigm::Block)},
        {gpdma, "TRIGM", "2DBlock", uint32_t(DmaTrigm::_2DBlock)},
        {gpdma, "TRIGM", "LinkedListItem", uint32_t(DmaTrigm::LinkedListItem)},
        {gpdma, "TRIGM", "Burst", uint32_t(DmaTrigm::Burst)},
        {gpdma, "TRIGPOL", "None", uint32_t(DmaTrigpol::None)},
        {gpdma, "TRIGPOL", "RisingEdge", uint32_t(DmaTrigpol::RisingEdge)},
        {gpdma, "TRIGPOL", "FallingEdge", uint32_t(DmaTrigpol::FallingEdge)},
        {gpdma, "TRIGPOL", "NoneAlt", uint32_t(DmaTrigpol::NoneAlt)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(database_value(c.block, c.enum_name, c.variant), int(c.value)) << c.enum_name << "." << c.variant;
    }
    // The split fields: SMS[3] at SMCR bit 16, TS[4:3] at bits 21:20 (timer_v2 fieldset SMCR_2CH).
    EXPECT_EQ(stm32u5::tim_smcr_ts(TimTs::ITR4), 1u << 20);
    EXPECT_EQ(stm32u5::tim_smcr_ts_of(stm32u5::tim_smcr_ts(TimTs::ITR4)), 8u);
    cJSON_Delete(timer);
    cJSON_Delete(gpdma);
}

}  // namespace
