// The smaller peripherals bring-up touches: the SPI bus of the back display, the random number
// generator, the DMA controllers' channel registers, the audio block and the instruction cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "models/register_table.h"
#include "models/system_models.h"
#include "sim/simulation.h"
#include "trace/line_trace.h"

namespace sim {

// SPI in master mode: bytes written to TXDR leave one after another at the kernel clock
// divided by the configured prescaler; what was sent is kept with the chip select's state
// left to the GPIO model.
class SpiModel : public Model {
public:
    SpiModel(Simulation& sim, uint32_t base);
    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;
    const std::vector<uint8_t>& sent() const { return sent_; }
    // Device cycles one frame takes on the wire at the configured prescaler and frame size.
    uint64_t byte_cycles() const;
    // The device on the bus sees each byte as its last bit has gone out; CPOL and CPHA as set.
    std::function<void(uint8_t byte, bool cpol, bool cpha)> on_byte;
    // The configuration registers locked while the SPI is enabled.
    const RegisterTable& table() const { return table_; }
    // The lines a trace records: the clock and the data the controller shifts out.
    void trace_lines(TracePin sck, TracePin mosi) {
        trace_sck_ = sck;
        trace_mosi_ = mosi;
    }
    // Draws a frame leaving from device time `start` in the current configuration (for transfers
    // timed by another model, such as a timer-paced DMA scan).
    void trace_frame(uint32_t frame, double start);

private:
    static constexpr size_t kFifoDepth = 16;
    void shift_next();

    Simulation& sim_;
    uint32_t base_;
    uint32_t cr1_ = 0, cfg1_ = 0, cfg2_ = 0, sr_flags_ = 0;
    std::vector<uint8_t> fifo_;
    std::vector<uint8_t> rx_;
    bool shifting_ = false;
    EventId event_;
    std::vector<uint8_t> sent_;
    RegisterTable table_;
    TracePin trace_sck_, trace_mosi_;
};

// True random numbers, made deterministic: the sequence follows from the seed the runner sets
// (the same seed, the same values). A seed error can be injected. The generator starts (RNGEN)
// only with its kernel clock: HSI48 ready and selected by RCC CCIPR2.RNGSEL (the other choices
// are not modelled); anything else is a model error.
class RngModel : public Model {
public:
    RngModel(Simulation& sim, const RccModel& rcc, uint32_t base) : sim_(sim), rcc_(rcc), base_(base) {}
    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;
    void set_seed(uint64_t seed) { seed_ = seed; }
    // The next value read reports a seed error instead (SECS and SEIS).
    void inject_seed_error() { seed_error_pending_ = true; }
    uint64_t values_read() const { return values_read_; }

private:
    Simulation& sim_;
    const RccModel& rcc_;
    uint32_t base_;
    uint64_t seed_ = 0x7A3C5E11D0F2B894ull;
    uint64_t state_ = 0;
    uint32_t cr_ = 0, sr_ = 0;
    bool seed_error_pending_ = false;
    uint64_t values_read_ = 0;
};

// A DMA controller's channels: registers, a channel reset (CCR.RESET) clears the channel and
// leaves it idle; CFCR clears status flags. Transfers move when a peripheral model asks
// (transfer()); a block done sets TCF and IDLEF, switches the channel off (or reloads it from its
// linked-list node) and raises the channel's interrupt when TCIE is set.
// Triggers (CH_TR2 TRIGSEL, TRIGPOL, TRIGM) are checked whenever a channel is enabled or loads a
// linked-list item: a channel with an active trigger must select a trigger input the board
// models (model_trigger), on its rising edge, in a trigger mode modelled here — Burst (each hit
// releases one programmed burst) or LinkedListItem (each hit releases one link transfer; the
// item's data then moves unconditioned). Anything else is a model error naming the value.
class DmaModel : public RegisterFileModel {
public:
    DmaModel(Simulation& sim, const char* name, uint32_t base, uint32_t channels);
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;
    // The interrupt line of each channel (device IRQ numbers).
    void connect(std::function<int(uint32_t channel)> irq_of) { irq_of_ = std::move(irq_of); }
    // Reserved bits, the status flags only the controller sets, the trigger check hooked to EN.
    const RegisterTable& table() const { return table_; }
    // Called after a write to a channel's control register (with the value before it).
    std::function<void(int channel, uint32_t before)> on_control;
    uint32_t channel_word(uint32_t channel, uint32_t offset) const { return word(0x50 + 0x80 * channel + offset); }
    // Ends the channel's block as the hardware would (flags, interrupt, reload or switch-off).
    void complete_block(int channel);
    // The channel's control register (0 after a reset).
    uint32_t channel_control(uint32_t channel) const { return word(0x50 + 0x80 * channel + 0x14); }
    uint32_t channel_request(uint32_t channel) const { return word(0x50 + 0x80 * channel + 0x44) & 0x7F; }
    // A trigger input (a TRIGSEL value) the board drives, and what drives it ("TIM5 TRGO").
    void model_trigger(uint32_t trigsel, std::string source) { triggers_[trigsel] = std::move(source); }
    // The trigger input an enabled channel waits for (its TRIGSEL), or -1 when its trigger is
    // masked (TRIGPOL None).
    int channel_trigger(uint32_t channel) const;

    // Peripheral-driven transfers (byte wide, one block), for models whose peripheral raises a
    // request line: the enabled channel serving `request`, or -1.
    int channel_for_request(uint32_t request) const;
    // Moves up to `size` bytes between the channel's memory side and `data` (to memory for a
    // receive channel, from memory for a transmit one), counts the block down and raises the
    // channel's transfer-complete flag when the block is done. The bytes moved.
    size_t transfer(int channel, uint8_t* data, size_t size, bool to_memory);

private:
    void set_channel_word(uint32_t channel, uint32_t offset, uint32_t value) {
        RegisterFileModel::write(base() + 0x50 + 0x80 * channel + offset, 4, value);
    }
    // Refuses a trigger setting the model does not implement (see the class comment).
    void check_trigger(uint32_t channel);

    const char* name_;
    uint32_t channels_ = 0;
    std::map<uint32_t, std::string> triggers_;
    Simulation* sim_ = nullptr;
    std::function<int(uint32_t)> irq_of_;
    RegisterTable table_;
};

// The audio block: the enable bit reads back as written (the block stops at once). Block A
// drives the board's NS4168 amplifier, which reads standard I2S only: a frame sync that marks the
// channel (FSDEF), changes one bit before the slot's first bit (FSOFF) and is low for the first,
// left, slot (FSPOL = 0). Starting block A (SAIEN) with another framing is refused, since the
// amplifier would play the wrong channel or nothing.
class SaiModel : public RegisterFileModel {
public:
    SaiModel(Simulation& sim, uint32_t base) : RegisterFileModel(base, 0x400), sim_(sim) {}
    void write(uint32_t address, unsigned size, uint32_t value) override;

private:
    Simulation& sim_;
};

}  // namespace sim
