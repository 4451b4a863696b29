// UCPD1, the USB Type-C and Power Delivery physical layer, in sink mode, with the cable's far
// end as a partner: the CC lines' voltage states (what the source's Rp advertises, on either
// line), Type-C events while a line's detector is enabled, and BMC messages at 300 kbit/s
// between the GPDMA channels on requests UCPD1_RX/UCPD1_TX and the partner. A message takes
// its time on the wire (preamble, SOP, 10 bits a byte, CRC, EOP); the receiver sees the SOP
// ordered set, then the message's end; hard resets go both ways. Something the partner sends
// while we transmit waits for the line; our transmission started while a message comes in is
// discarded (TXMSGDISC), as the PHY does.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "models/peripheral_models.h"
#include "sim/simulation.h"
#include "trace/line_trace.h"

namespace sim {

// The far end of the cable.
class PdPartner {
public:
    virtual ~PdPartner() = default;
    // A message (header and data objects) the device sent, as its last bit arrives.
    virtual void on_message(const std::vector<uint8_t>& bytes) = 0;
    // The device signalled a hard reset.
    virtual void on_hard_reset() = 0;
};

class UcpdModel : public Model {
public:
    static constexpr uint64_t kBitCycles = kCpuHz / 300'000;  // BMC at 300 kbit/s

    UcpdModel(Simulation& sim, DmaModel& dma, int irq) : sim_(sim), dma_(dma), irq_(irq) {}
    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;

    void attach_partner(PdPartner* partner) { partner_ = partner; }
    // Whether the kernel clock (HSI16) runs; enabling the block without it is refused.
    void connect_kernel_clock(std::function<bool()> hsi16_ready) { hsi16_ready_ = std::move(hsi16_ready); }
    // The Type-C voltage states the partner puts on CC1 and CC2 (0 none, 1 default USB, 2 1.5 A,
    // 3 3.0 A).
    void set_cc(uint8_t cc1, uint8_t cc2);
    // The partner sends a message on its CC line (`line` 1 or 2); it goes out when the line is
    // free. `corrupt`: the receiver sees a CRC error.
    void send_to_device(uint8_t line, std::vector<uint8_t> bytes, bool corrupt = false);
    void send_hard_reset_to_device(uint8_t line);
    // Fault: the device's `nth` transmission (1-based, counted from the start of the run) is
    // discarded as if the line had been busy.
    void discard_transmission(uint32_t nth) { discard_at_ = nth; }

    // What the firmware set up.
    bool enabled() const { return (cfg1_ & (1u << 31)) != 0; }
    bool receiver_on() const { return (cr_ & (1u << 5)) != 0; }
    uint8_t selected_line() const { return (cr_ & (1u << 6)) ? 2 : 1; }
    uint32_t messages_sent() const { return sent_; }
    uint32_t messages_discarded() const { return discarded_; }
    uint32_t hard_resets_sent() const { return hard_resets_sent_; }
    // The lines a trace records: CC1 and CC2 with the BMC signal of every message and hard reset
    // on them (both ends' transmissions).
    void trace_lines(TracePin cc1, TracePin cc2) {
        trace_cc_[0] = cc1;
        trace_cc_[1] = cc2;
    }
    // Time on the wire of a message of `bytes` bytes.
    static uint64_t wire_cycles(size_t bytes) { return (64 + 20 + 10 * bytes + 40 + 5) * kBitCycles; }

private:
    uint32_t status() const;
    void update_irq();
    void typec_check();
    bool detector_on(int line) const;
    void start_transmit();
    void pump_partner();
    void deliver(uint8_t line, const std::vector<uint8_t>& bytes, bool corrupt, bool hard_reset);
    // Draws a message (null: a hard reset) on CC `line` from now on.
    void trace_message(uint8_t line, const std::vector<uint8_t>* bytes, bool corrupt);

    Simulation& sim_;
    DmaModel& dma_;
    int irq_;
    PdPartner* partner_ = nullptr;
    uint32_t cfg1_ = 0, cfg2_ = 0, cfg3_ = 0, cr_ = 0, imr_ = 0, events_ = 0;
    uint32_t tx_ordset_ = 0, tx_paysz_ = 0, rx_ordset_ = 0, rx_paysz_ = 0;
    std::function<bool()> hsi16_ready_;
    uint8_t cc_[2] = {0, 0};
    uint8_t reported_[2] = {0xFF, 0xFF};  // the states the last Type-C events showed
    uint64_t busy_until_ = 0;             // the line carries a message until then
    bool receiving_ = false;
    struct Pending {
        uint8_t line;
        std::vector<uint8_t> bytes;
        bool corrupt;
        bool hard_reset;
    };
    std::vector<Pending> queue_;  // the partner's messages waiting for the line
    EventId pump_event_;
    uint32_t discard_at_ = 0, transmissions_ = 0, sent_ = 0, discarded_ = 0, hard_resets_sent_ = 0;
    TracePin trace_cc_[2];
};

}  // namespace sim
