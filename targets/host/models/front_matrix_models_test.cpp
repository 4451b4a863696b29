// The scan's timers and trigger-paced DMA channel as the chip has them: TIM8 starts only from
// the internal trigger input the chip wires to TIM5's trigger output, and the scan channel's
// trigger mode decides whether the line codes leave one per TIM5 line or all at once. Settings
// the models do not implement are refused by name.
#include "models/front_matrix_models.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "stm32u5/stm32u5xx.h"

namespace {

using DmaTrigm = stm32u5::gpdma::TRIGM;
using DmaTrigpol = stm32u5::gpdma::TRIGPOL;
using TimSms = stm32u5::timer::SMS;
using TimTs = stm32u5::timer::TS;

void set_tim(sim::TimerModel& timer, uint32_t base, uint32_t offset, uint32_t value) { timer.write(base + offset, 4, value); }

// TIM8 as the scan driver sets it (138 pulses of 22 cycles per trigger) but for SMCR.
void set_up_tim8(sim::Board& board) {
    set_tim(board.tim8, TIM8_BASE, 0x28, 10);
    set_tim(board.tim8, TIM8_BASE, 0x2C, 1);
    set_tim(board.tim8, TIM8_BASE, 0x30, 137);
    set_tim(board.tim8, TIM8_BASE, 0x20, TIM_ADV_CCER_CCNE[3].mask());
    set_tim(board.tim8, TIM8_BASE, 0x44, TIM_ADV_BDTR_MOE);
    set_tim(board.tim8, TIM8_BASE, 0x00, TIM_ADV_CR1_OPM);
}

TEST(FrontScanModels, Tim8StartsOnlyFromTim5OnItsInternalTrigger4) {
    struct Case {
        uint32_t smcr;
        const char* error;  // "" when accepted
    };
    const Case cases[] = {
        // TS = 4 in TS[2:0] is the edge detector of TIM8's own channel 1, not an internal trigger.
        {TIM_ADV_SMCR_SMS(TimSms::Trigger_Mode) | TIM_ADV_SMCR_TS(TimTs::TI1F_ED),
         "model error: TIM8 SMCR.TS = 4 (TI1F_ED): trigger input not modelled (modelled: ITR4 = TIM5 TRGO)"},
        {TIM_ADV_SMCR_SMS(TimSms::Trigger_Mode) | TIM_ADV_SMCR_TS(TimTs::ITR0),
         "model error: TIM8 SMCR.TS = 0 (ITR0): trigger input not modelled (modelled: ITR4 = TIM5 TRGO)"},
        {TIM_ADV_SMCR_SMS(TimSms::Gated_Mode) | TIM_ADV_SMCR_TS(TimTs::ITR4), "model error: TIM8 SMCR.SMS = 5: slave mode not modelled (Trigger_Mode is)"},
        {TIM_ADV_SMCR_SMS(TimSms::Trigger_Mode) | TIM_ADV_SMCR_TS(TimTs::ITR4), ""},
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
        set_tim(board.tim8, TIM8_BASE, 0x08, TIM_ADV_SMCR_SMS(TimSms::Trigger_Mode) | TIM_ADV_SMCR_TS(TimTs::ITR4));
        board.spi2.write(SPI2_BASE + 0x08, 4, SPI_CFG1_DSIZE(8 - 1) | SPI_CFG1_MBR(stm32u5::spi::MBR::Div8) | SPI_CFG1_TXDMAEN);
        const uint32_t ch = GPDMA1_BASE + 0x50 + 0x80 * 3;
        board.gpdma1.write(ch + 0x40, 4, DMA_CTR1_SINC);
        board.gpdma1.write(ch + 0x44, 4, DMA_CTR2_REQSEL(GPDMA1_REQUEST_SPI2_TX) | DMA_CTR2_DREQ(stm32u5::gpdma::DREQ::DestinationPeripheral) | trigger_fields);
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
        ScanSetup scan(DMA_CTR2_TRIGM(DmaTrigm::Burst) | kOnTim5 | DMA_CTR2_TRIGPOL(DmaTrigpol::RisingEdge));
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
        ScanSetup scan(DMA_CTR2_TRIGM(DmaTrigm::LinkedListItem) | kOnTim5 |
                       DMA_CTR2_TRIGPOL(DmaTrigpol::RisingEdge));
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
        {DMA_CTR2_TRIGM(DmaTrigm::Block) | kOnTim5 | DMA_CTR2_TRIGPOL(DmaTrigpol::RisingEdge),
         "model error: GPDMA1 CH3 TR2.TRIGM = Block: trigger mode not modelled (Burst and LinkedListItem are)"},
        {DMA_CTR2_TRIGM(DmaTrigm::_2DBlock) | kOnTim5 | DMA_CTR2_TRIGPOL(DmaTrigpol::RisingEdge),
         "model error: GPDMA1 CH3 TR2.TRIGM = 2DBlock: trigger mode not modelled (Burst and LinkedListItem are)"},
        {DMA_CTR2_TRIGM(DmaTrigm::Burst) | 12u << DMA_CTR2_TRIGSEL_Pos | DMA_CTR2_TRIGPOL(DmaTrigpol::RisingEdge),
         "model error: GPDMA1 CH3 TR2.TRIGSEL = 12: trigger input not modelled"},
        {DMA_CTR2_TRIGM(DmaTrigm::Burst) | kOnTim5 | DMA_CTR2_TRIGPOL(DmaTrigpol::FallingEdge),
         "model error: GPDMA1 CH3 TR2.TRIGPOL = FallingEdge: trigger polarity not modelled (RisingEdge is)"},
        // A masked trigger: TRIGSEL and TRIGM are ignored.
        {DMA_CTR2_TRIGM(DmaTrigm::Block) | 12u << DMA_CTR2_TRIGSEL_Pos | DMA_CTR2_TRIGPOL(DmaTrigpol::NoneAlt), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ScanSetup scan(c.trigger_fields, *c.error != '\0');
        EXPECT_EQ(scan.board.last_model_error(), c.error);
    }
}

// The chain's channel feeds OCTOSPI1, whose request is burst-level and comes when its FIFO has
// FTHRES + 1 bytes free: a block-level channel, or a burst larger than that room, is refused.
TEST(FrontScanModels, TheChainChannelServesOctospiRequestsOneFittingBurstAtATime) {
    struct Case {
        const char* what;
        uint32_t burst_bytes;
        bool block_request;
        uint32_t fthres;
        const char* error;  // "" when accepted
    };
    const Case cases[] = {
        {"32-byte bursts into 32 free bytes", 32, false, 31, ""},
        {"block-level request", 32, true, 31, "model error: GPDMA1 C2TR2.BREQ: block-level request for OCTOSPI1, whose request is burst-level"},
        {"64-byte bursts into 32 free bytes", 64, false, 31,
         "model error: OCTOSPI1 CR.FTHRES: the request announces 32 free FIFO bytes, the GPDMA1 channel 2 burst writes 64"},
        {"32-byte bursts on a request for one free byte", 32, false, 0,
         "model error: OCTOSPI1 CR.FTHRES: the request announces 1 free FIFO bytes, the GPDMA1 channel 2 burst writes 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Board board;
        board.expect_model_error(*c.error != '\0');
        static const Case* current;
        static sim::Board* b;
        current = &c;
        b = &board;
        // Inside a run: a refusal ends it as a model error.
        board.run([] {
            const Case& c = *current;
            sim::Board& board = *b;
            uint8_t* const data = reinterpret_cast<uint8_t*>(uintptr_t(SRAM_BASE + SRAM_SIZE - 256));
            std::memset(data, 0x5A, 256);
            const uint32_t ch = GPDMA1_BASE + 0x50 + 0x80 * 2;
            board.gpdma1.write(ch + 0x40, 4, DMA_CTR1_SINC | DMA_CTR1_SBL_1(c.burst_bytes - 1) | DMA_CTR1_DBL_1(c.burst_bytes - 1));
            board.gpdma1.write(ch + 0x44, 4, DMA_CTR2_REQSEL(GPDMA1_REQUEST_OCTOSPI1) |
                                                 DMA_CTR2_DREQ(stm32u5::gpdma::DREQ::DestinationPeripheral) |
                                                 DMA_CTR2_BREQ(c.block_request ? stm32u5::gpdma::BREQ::Block : stm32u5::gpdma::BREQ::Burst));
            board.gpdma1.write(ch + 0x48, 4, 256);
            board.gpdma1.write(ch + 0x4C, 4, uint32_t(uintptr_t(data)));
            board.gpdma1.write(ch + 0x50, 4, OCTOSPI1_BASE + OCTOSPI_DR_OFFSET);
            board.octospi1.write(OCTOSPI1_BASE + 0x100, 4, 2u << OCTOSPI_CCR_DMODE_Pos);
            board.octospi1.write(OCTOSPI1_BASE + 0x00, 4, c.fthres << OCTOSPI_CR_FTHRES_Pos | OCTOSPI_CR_DMAEN | OCTOSPI_CR_EN);
            board.gpdma1.write(ch + 0x14, 4, DMA_CCR_EN);  // the chain starts as the driver starts it
        });
        EXPECT_EQ(board.last_model_error(), c.error);
        if (!*c.error) EXPECT_LT(board.gpdma1.channel_word(2, 0x48), 256u);  // the first bytes left memory
    }
}

}  // namespace
