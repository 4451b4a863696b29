// A USART/UART with its FIFOs, its divider and frame format, and the wire to a peer.
//
// Frames are timed: the transmitter puts one frame at a time on the wire at the configured rate
// and hands each finished frame to the peer; the peer's frames travel at the peer's own rate,
// and the receiver samples them at its own rate from the falling edge of each start bit, as the
// hardware does (three samples at the middle of each bit). A peer whose rate differs from ours
// beyond the receiver's tolerance is therefore seen as framing and noise errors and wrong bytes,
// not by a rule but because the samples land on the wrong bits. Automatic baud-rate detection
// measures the peer's actual edges in its four modes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/gpio_model.h"
#include "models/register_table.h"
#include "sim/simulation.h"
#include "trace/line_trace.h"

namespace sim {

// A frame's bits in order, held in one word: a frame has at most 13 (start, nine data bits,
// parity, two stop bits), and a byte on the line allocates nothing.
class FrameBits {
public:
    size_t size() const { return count_; }
    bool operator[](size_t i) const { return (word_ >> i) & 1u; }
    void push_back(bool bit) {
        if (count_ < 32) word_ |= uint32_t(bit) << count_++;
    }

private:
    uint32_t word_ = 0;
    uint32_t count_ = 0;
};

// A frame as it is on the wire: when it starts, how long each bit lasts (device cycles) and its
// bits in order (start, data LSB first, parity, stop).
struct WireFrame {
    uint16_t data = 0;  // what the sender meant
    double start = 0;
    double bit_cycles = 0;
    FrameBits bits;
    double end() const { return start + bit_cycles * double(bits.size()); }
};

// The frame format both ends agree on (or not).
struct SerialFormat {
    int data_bits = 8;
    char parity = 'N';     // 'N', 'E' or 'O'
    double stop_bits = 1;
};

// What a receiver sampling at `bit_cycles` from the falling edge at `edge` makes of the line.
struct SampledFrame {
    uint16_t data = 0;
    bool framing_error = false;
    bool noise_error = false;
    bool parity_error = false;
    double complete = 0;  // when the receiver has the frame (the middle of its first stop bit)
};
SampledFrame sample_line(const std::deque<WireFrame>& line, double edge, double bit_cycles, const SerialFormat& format);
WireFrame make_frame(uint16_t data, double start, double bit_cycles, const SerialFormat& format);

class UsartModel;

// The far end of a port: a test, the log capture or an outside-device model.
class SerialPeer {
public:
    virtual ~SerialPeer() = default;
    // A frame the device finished sending. `frame` is the device's timing; a peer at another
    // rate decodes it with decode_at().
    virtual void on_frame(UsartModel& port, const WireFrame& frame) = 0;
    // Called at every device reset.
    virtual void on_reset() {}
};

class UsartModel : public Model {
public:
    struct Pin {
        char port;
        int pin;
    };
    UsartModel(Simulation& sim, const GpioModel& gpio, std::string name, uint32_t base, int irq, unsigned alt_fn,
               std::optional<Pin> tx, std::optional<Pin> rx);

    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;
    // The peripheral's reset line (RCC): registers, FIFOs and flags back to their reset values;
    // the wire and the peer stay as they are.
    void hardware_reset();

    const std::string& name() const { return name_; }
    // What the chip refuses, field by field (locked while enabled, values the prescaler lacks).
    const RegisterTable& table() const { return table_; }
    uint32_t base() const { return base_; }
    void attach(SerialPeer* peer) { peer_ = peer; }
    SerialPeer* peer() const { return peer_; }

    // ---- the peer's side ----
    // Sends a byte to the device at `baud` in `format`, after whatever the peer sent before.
    void send(uint16_t data, double baud, const SerialFormat& format = {});
    // The peer stops talking: its frames not yet on the wire are dropped (a peer held in reset).
    void cancel_sends();
    // When the last frame the peer queued has left (now, if none).
    double peer_idle_at() const;
    // The device's rate and format now (0 baud when the divider is 0).
    double baud() const;
    SerialFormat format() const;
    // The byte a receiver at `baud` reads from a frame the device sent; empty on a framing error.
    static std::optional<uint16_t> decode_at(const WireFrame& frame, double baud, const SerialFormat& format = {});

    // Sees each frame the peer puts on the wire, as it is queued (tests compare what a decoder
    // makes of a trace with it). None by default.
    std::function<void(const WireFrame&)> on_peer_frame;
    // The lines a trace records: what the transmitter and the peer put on TX and RX.
    void trace_lines(TracePin tx, TracePin rx) {
        trace_tx_ = tx;
        trace_rx_ = rx;
    }

    // Figures for reports and benchmarks.
    uint64_t frames_sent() const { return frames_sent_; }
    uint64_t frames_received() const { return frames_received_; }
    // Frames cut off on the wire by the transmitter or the port being switched off mid-frame.
    uint64_t frames_aborted() const { return frames_aborted_; }
    // Every rate the port's divider gave while it was enabled, in order (a change of rate counts
    // when the port is next enabled, as the chip takes the divider only then).
    const std::vector<double>& rates() const { return rates_; }

private:
    static constexpr size_t kFifoDepth = 8;

    bool enabled() const;
    bool transmitter_on() const;
    bool receiver_on() const;
    double bit_cycles() const;
    void start_next_frame();
    void frame_sent();
    void schedule_reception();
    void receive_frame(double edge);
    void auto_baud(double edge);
    void update_irq();
    uint32_t isr() const;
    void trim_line(double before);
    // The register rules (the board checks every access against them before write()).
    void declare_rules();
    uint32_t register_value(uint32_t offset) const;
    void note_rate();
    static void draw(const TracePin& pin, const WireFrame& frame);

    Simulation& sim_;
    const GpioModel& gpio_;
    std::string name_;
    uint32_t base_;
    int irq_;
    unsigned alt_fn_;
    std::optional<Pin> tx_pin_, rx_pin_;
    SerialPeer* peer_ = nullptr;

    uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, presc_ = 0, gtpr_ = 0, rtor_ = 0;
    uint32_t flags_ = 0;  // PE FE NE ORE and the auto-baud flags, as in ISR
    std::deque<uint16_t> tx_fifo_;
    std::deque<uint16_t> rx_fifo_;
    bool shifting_ = false;
    uint16_t shifting_data_ = 0;
    WireFrame shifting_frame_;  // the frame on the wire (the event ending it captures nothing else)
    EventId tx_event_;

    std::deque<WireFrame> line_;  // the peer's frames still of interest to the receiver
    double rx_ready_ = 0;         // the receiver looks for a start bit from here on
    EventId rx_event_;
    double rx_event_edge_ = 0;
    bool auto_baud_pending_ = false;

    uint64_t frames_sent_ = 0;
    uint64_t frames_received_ = 0;
    uint64_t frames_aborted_ = 0;
    std::vector<double> rates_;
    RegisterTable table_;
    TracePin trace_tx_, trace_rx_;
};

}  // namespace sim
