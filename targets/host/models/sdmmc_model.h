// The SDMMC1 host with an SD card behind it (SD v1, SD v2 standard or high capacity): the host's
// command and data path state machines, the card's state machine and registers (CID, CSD, SCR,
// SD status), and block transfers by the host's internal DMA straight into device memory, timed
// at the card clock and bus width the host is set to (plus the card's access and busy times).
// The blocks are the card image's (SdCard); a card folder answers the bring-up but has no
// blocks to move.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "models/sd_card.h"
#include "stm32u5/stm32u5xx.h"
#include "sim/simulation.h"

namespace sim {

class SdmmcModel : public Model {
public:
    enum class CardKind { SdV1, SdV2Standard, SdV2High, Emmc };

    SdmmcModel(Simulation& sim, SdCard& card, int irq) : sim_(sim), card_(card), irq_(irq) {}
    // The kernel clock's rate as the clock tree sets it (0: off); powering the card on while it
    // is not the 48 MHz the model times the card clock from is refused.
    void connect_kernel_clock(std::function<uint32_t()> hz) { kernel_hz_ = std::move(hz); }
    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;

    CardKind kind = CardKind::SdV2High;
    // Faults of the card and its contacts.
    struct Faults {
        bool crc_on_read = false;            // every read's data fails its CRC
        bool data_timeout = false;           // the card never starts sending data
        bool write_never_completes = false;  // a write stays busy for good
        uint64_t removed_after_blocks = 0;   // the card leaves the slot once this many blocks moved (0: never)
        bool program_error = false;          // programming fails: the blocks stay as they were, the card
                                             // status carries ERROR (bit 19) until it has been read
        bool one_bit_only = false;           // an SD card whose SCR offers the 1-bit bus only (ACMD6 to 4 bits refused)
    };
    Faults faults;
    // The host's kernel clock (the driver learns it from the clock layer).
    static constexpr uint32_t kKernelHz = 48'000'000;
    // Figures for tests and benchmarks.
    uint64_t blocks_read() const { return blocks_read_; }
    uint64_t blocks_written() const { return blocks_written_; }
    uint32_t card_clock_hz() const;
    unsigned bus_width() const;
    // The width the card itself was switched to (SD: ACMD6; eMMC: EXT_CSD byte 183).
    unsigned card_bus_width() const { return card_width_; }
    // The relative card address the card answers to (0 before CMD3).
    uint16_t card_rca() const { return rca_; }
    // Whether the card runs its high-speed timing (SD: CMD6 function 1 of group 1; eMMC: HS_TIMING).
    bool card_high_speed() const { return kind == CardKind::Emmc ? ext_csd_[185] != 0 : sd_high_speed_; }
    // The highest card clock the card accepts in its current timing mode.
    uint32_t card_clock_limit_hz() const;
    bool idma_enabled() const { return (idmactrl_ & SDMMC_IDMACTRLR_IDMAEN) != 0; }

private:
    enum class State { Idle, Ready, Ident, Standby, Transfer, Sending, Receiving, Programming };
    void command(uint32_t cmd);
    void respond_short(uint32_t value);
    void respond_long(const uint32_t words[4]);
    uint32_t r1() const;
    void start_read(uint32_t address, uint32_t blocks);
    void start_write(uint32_t address, uint32_t blocks);
    void send_register(const std::vector<uint8_t>& bytes);
    void finish_data();
    uint64_t clocks(uint64_t n) const;
    void update_irq();
    // Ends the run: the host drove the card against the card standards.
    [[noreturn]] void model_error(const char* reg, const char* field, const char* rule);
    void switch_function();
    void check_data_width();
    void abort_data();
    uint32_t block_of(uint32_t address) const;

    Simulation& sim_;
    SdCard& card_;
    int irq_;

    uint32_t power_ = 0, clkcr_ = 0, arg_ = 0, respcmd_ = 0, resp_[4] = {}, dtimer_ = 0, dlen_ = 0, dctrl_ = 0;
    uint32_t sta_ = 0, mask_ = 0, idmactrl_ = 0, idmabase_ = 0;
    std::deque<uint32_t> fifo_;  // polled reads
    EventId cmd_event_, data_event_;

    State state_ = State::Idle;
    bool app_cmd_ = false;
    bool high_capacity_ = false;
    uint16_t rca_ = 0;
    unsigned op_cond_calls_ = 0;
    unsigned card_width_ = 1;
    bool sd_high_speed_ = false;
    uint32_t status_errors_ = 0;  // card status error bits not yet reported (cleared on read)
    // The transfer in progress.
    bool writing_ = false;
    uint32_t data_block_ = 0;
    uint32_t data_blocks_ = 0;
    bool data_failed_ = false;
    uint64_t blocks_read_ = 0, blocks_written_ = 0;
    std::vector<uint8_t> ext_csd_;  // eMMC
    void emmc_command(unsigned index, bool* answered, bool* long_response, bool* start_data, uint32_t sectors);

public:
    // eMMC: the EXT_CSD as it is now (bus width, timing, power class the host switched to).
    const std::vector<uint8_t>& ext_csd() const { return ext_csd_; }
    std::function<uint32_t()> kernel_hz_;
};

}  // namespace sim
