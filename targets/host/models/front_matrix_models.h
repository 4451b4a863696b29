// The front matrix's peripherals: OCTOSPI1 feeding the LED-driver chain (dual-line indirect
// write: each byte is four DCLK clocks of LE and SDI, at the kernel clock / (PRESCALER + 1);
// bytes come from DR writes or from the GPDMA channel on its request 40; when nothing is left
// the clock stops and the lines go low), and the scan timers TIM5 and TIM8. The scan runs in
// time, not in events: TIM5's lines, the scan list's 24-byte rounds and TIM8's bursts follow
// from when TIM5 was started; only what the firmware waits for is an event — TIM5's channel-1
// interrupt while it is enabled, and the end of a scan round while the scan channel's
// transfer-complete interrupt is armed.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "models/led_chain_model.h"
#include "models/peripheral_models.h"
#include "models/system_models.h"
#include "sim/simulation.h"
#include "trace/line_trace.h"

namespace sim {

class OctospiModel : public Model {
public:
    OctospiModel(Simulation& sim, DmaModel& dma, LedChainModel& chain) : sim_(sim), dma_(dma), chain_(chain) {}
    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;
    // The DMA channel serving request 40 was switched on.
    void dma_enabled() { pump(); }
    uint64_t bytes_sent() const { return bytes_sent_; }
    // The lines a trace records: the chain's LE, DCLK and SDI as the transfer drives them.
    void trace_lines(TracePin le, TracePin dclk, TracePin sdi) {
        trace_le_ = le;
        trace_dclk_ = dclk;
        trace_sdi_ = sdi;
    }

private:
    bool writing() const;
    void pump();
    void trace_bytes(const std::vector<uint8_t>& bytes, uint64_t clock_cycles);
    void check_dma_request(int channel);

    Simulation& sim_;
    DmaModel& dma_;
    LedChainModel& chain_;
    uint32_t cr_ = 0, dcr1_ = 0, dcr2_ = 0, ccr_ = 0, dlr_ = 0, sr_ = 0;
    std::deque<uint8_t> fifo_;
    bool busy_ = false;
    EventId event_;
    uint64_t bytes_sent_ = 0;
    TracePin trace_le_, trace_dclk_, trace_sdi_;
};

// A general-purpose timer's registers with what the matrix uses of it. Slave mode: only
// Disabled and Trigger_Mode (SMCR.SMS), and only on the internal trigger inputs the board
// connects (model_trigger_input, TS decoded from both of its bit fields); any other setting is
// a model error naming the timer, SMCR, the field and the value.
class TimerModel : public Model {
public:
    TimerModel(Simulation& sim, const char* name, uint32_t base, int irq);
    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;

    bool running() const { return (regs_[0] & 1u) != 0; }
    // Device cycles of one counter period; the time the counter was started.
    uint64_t period() const { return uint64_t(regs_[0x28 / 4] + 1) * uint64_t(regs_[0x2C / 4] + 1); }
    uint64_t started() const { return started_; }
    uint32_t reg(uint32_t offset) const { return regs_[offset / 4]; }
    // An internal trigger input (an SMCR.TS value) the chip connects and the board models.
    void model_trigger_input(uint32_t ts, std::string source) { trigger_inputs_[ts] = std::move(source); }
    // The timer runs in trigger mode from `ts`.
    bool triggered_by(uint32_t ts) const;
    // Called when the counter starts or its interrupt enables change.
    std::function<void()> on_change;
    // Called before every register write (a trace draws what the old setting made first).
    std::function<void()> before_write;
    // The slave-mode and trigger-input values the model implements.
    const RegisterTable& table() const { return table_; }

private:
    void update_irq();
    void schedule_cc1();

    Simulation& sim_;
    const char* name_;
    std::map<uint32_t, std::string> trigger_inputs_;
    uint32_t base_;
    int irq_;
    uint32_t regs_[0x48 / 4] = {};
    uint64_t started_ = 0;
    EventId cc1_event_;
    RegisterTable table_;
};

// TIM5 + TIM8 + the scan list's DMA channel, as the matrix sees them.
class FrontScanModel {
public:
    static constexpr int kLines = 24;
    FrontScanModel(Simulation& sim, TimerModel& tim5, TimerModel& tim8, DmaModel& dma, SpiModel& spi2);
    void reset() {
        round_event_ = {};
        traced_until_ = 0;
    }
    // The line codes the scan shifts out (what the scan channel's table holds), when the scan
    // runs: TIM5 counting, TIM8 set to a triggered burst, the list channel on.
    std::vector<uint8_t> line_codes() const;
    // When each of a round's line codes has left SPI2, in device cycles from the TIM5 trigger
    // that starts the round, as the scan channel's trigger mode releases them: Burst, one code
    // per TIM5 trigger; LinkedListItem, a trigger releases only the link to the next item and
    // its 24 codes follow one another at the SPI's speed. Empty when the scan does not run.
    std::vector<uint64_t> code_departures() const;
    // Device cycles from one round's first trigger to the next round's.
    uint64_t round_cycles() const;
    // Every line selected once a round, for a whole TIM5 line each, with its GCLK burst: the
    // matrix can be lit.
    bool lighting() const;
    // GCLK pulses per scan line as TIM8 is set (0 when it is not set to run from TIM5).
    uint32_t gclk_per_line() const;
    // What the LED drivers would not keep up with: a scan line shorter than its GCLK burst (the
    // chips' PWM for one line would run into the next).
    std::vector<std::string> errors() const;
    // Draws the scan on a trace up to device time `until`: each TIM5 line's GCLK burst on `gclk`
    // as one pulse spanning it (its pulses, hundreds a line, would dwarf every other line of
    // the file), and the line codes on SPI2 as they leave.
    void trace_until(const TracePin& gclk, uint64_t until);

private:
    int scan_channel() const;
    void on_dma_control(int channel, uint32_t before);

    Simulation& sim_;
    TimerModel& tim5_;
    TimerModel& tim8_;
    DmaModel& dma_;
    SpiModel& spi2_;
    EventId round_event_;
    uint64_t traced_until_ = 0;
};

}  // namespace sim
