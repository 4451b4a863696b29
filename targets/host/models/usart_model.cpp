#include "models/usart_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <span>

#include "stm32u5/stm32u5xx.h"

namespace sim {
namespace {

constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kCr3 = 0x08, kBrr = 0x0C, kGtpr = 0x10, kRtor = 0x14, kRqr = 0x18,
                   kIsr = 0x1C, kIcr = 0x20, kRdr = 0x24, kTdr = 0x28, kPresc = 0x2C;
constexpr uint32_t kPrescalers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
constexpr uint32_t kLineErrors = USART_ISR_PE | USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE;
constexpr uint32_t kCr1TcIe = 1u << 6, kCr1TxeIe = 1u << 7;

// The line's level at `t`: the frames on it (a deque of them, or one alone), in order.
template <class Frames>
bool level_at(const Frames& line, double t) {
    for (const WireFrame& f : line) {
        if (t < f.start) return true;  // frames are in order: idle before this one
        if (t < f.end()) return f.bits[size_t((t - f.start) / f.bit_cycles)];
    }
    return true;
}

int word_bits(const SerialFormat& format) { return format.data_bits + (format.parity != 'N' ? 1 : 0); }

// The first falling edge at or after `from`, with the frame it belongs to.
std::optional<std::pair<double, const WireFrame*>> next_falling_edge(const std::deque<WireFrame>& line, double from) {
    bool previous_level = true;
    double previous_end = -1;
    for (const WireFrame& f : line) {
        if (f.start > previous_end) previous_level = true;  // idle between frames
        for (size_t k = 0; k < f.bits.size(); ++k) {
            const bool level = f.bits[k];
            const double t = f.start + double(k) * f.bit_cycles;
            if (previous_level && !level && t >= from) return std::make_pair(t, &f);
            previous_level = level;
        }
        previous_end = f.end();
    }
    return std::nullopt;
}

// Times of the transitions after `edge` in the direction asked (true: rising).
std::vector<double> transitions_after(const std::deque<WireFrame>& line, double edge, bool rising, size_t count) {
    std::vector<double> times;
    bool previous_level = level_at(line, edge);
    for (const WireFrame& f : line) {
        for (size_t k = 0; k < f.bits.size() && times.size() < count; ++k) {
            const double t = f.start + double(k) * f.bit_cycles;
            if (t <= edge) continue;
            const bool level = f.bits[k];
            if (level != previous_level && level == rising) times.push_back(t);
            previous_level = level;
        }
        // The idle line after a frame is high: a frame ending low rises there.
        if (times.size() < count && !previous_level && f.end() > edge) {
            if (rising) times.push_back(f.end());
            previous_level = true;
        }
    }
    return times;
}

// ---- what the chip allows ------------------------------------------------------------------
//
// RM0456, the USART registers: most configuration fields state "This bit field can only be
// written when the USART is disabled (UE = 0)"; a few have their own condition. A write that
// changes such a field in the state that locks it is refused as a model error: the chip would
// keep the old value, and a driver that relies on the write would run at a rate or in a format
// it never set. Field positions and reserved bits are the chip database's (usart_v4).

constexpr const char* kWhileEnabled = "changed while UE = 1 (writable only while the USART is disabled, UE = 0)";

}  // namespace

void UsartModel::declare_rules() {
    RegisterTable& t = table_;
    t.set_peek([this](uint32_t offset) { return register_value(offset); });
    auto while_enabled = [this](uint32_t) { return enabled(); };
    t.lock("CR1", {"PS", "PCE", "WAKE", "M0", "OVER8", "DEDT", "DEAT", "M1", "FIFOEN"}, while_enabled, kWhileEnabled);
    t.lock("CR2", {"SLVEN", "ADDM", "LBDL", "LBCL", "CPHA", "CPOL", "CLKEN", "STOP", "LINEN", "SWAP", "RXINV", "TXINV",
                   "DATAINV", "MSBFIRST"},
           while_enabled, kWhileEnabled);
    t.lock("CR2", {"ABRMOD"}, [this](uint32_t) { return enabled() && (cr2_ & USART_CR2_ABREN) != 0; },
           "changed while UE = 1 and ABREN = 1 (writable only when ABREN = 0 or UE = 0)");
    t.lock("CR2", {"ADD"}, [this](uint32_t) { return enabled() && (cr1_ & USART_CR1_RE) != 0; },
           "changed while UE = 1 and RE = 1 (writable only when RE = 0 or UE = 0)");
    t.lock("CR3", {"IREN", "IRLP", "HDSEL", "NACK", "SCEN", "RTSE", "CTSE", "ONEBIT", "OVRDIS", "DDRE", "DEM", "DEP", "WUS"},
           while_enabled, kWhileEnabled);
    // SCARCNT: 0 stops the retransmission and may be written at any time.
    const uint32_t scarcnt = t.mask("CR3", "SCARCNT");
    t.lock("CR3", {"SCARCNT"}, [this, scarcnt](uint32_t value) { return enabled() && (value & scarcnt) != 0; },
           "set to a non-zero value while UE = 1 (only 0 may be written while the USART is enabled)");
    t.lock("BRR", {"BRR"}, while_enabled, kWhileEnabled);
    t.lock("GTPR", {"PSC", "GT"}, while_enabled, kWhileEnabled);
    // The prescaler's field carries no lock note of its own in every edition of the manual; it
    // feeds the same divider as BRR, and changing it under a running frame is not something the
    // chip is documented to survive, so it is refused as BRR is.
    t.lock("PRESC", {"PRESCALER"}, while_enabled, kWhileEnabled);
    // PRESC 12 to 15 are no divider the manual names (the chip takes them as 256): a driver
    // writing one meant something else.
    t.values("PRESC", "PRESCALER", [](uint32_t v, uint32_t) { return v <= 11; },
             "a value the prescaler does not define (0 to 11: Div1 to Div256)");
}

void UsartModel::note_rate() {
    const double rate = baud();
    if (rates_.empty() || std::abs(rates_.back() - rate) > rate * 1e-6) rates_.push_back(rate);
}

uint32_t UsartModel::register_value(uint32_t offset) const {
    switch (offset) {
        case kCr1: return cr1_;
        case kCr2: return cr2_;
        case kCr3: return cr3_;
        case kBrr: return brr_;
        case kGtpr: return gtpr_;
        case kPresc: return presc_;
        default: return 0;
    }
}

namespace {
}  // namespace

WireFrame make_frame(uint16_t data, double start, double bit_cycles, const SerialFormat& format) {
    WireFrame frame{data, start, bit_cycles, {}};
    frame.bits.push_back(false);
    bool ones = false;
    for (int i = 0; i < format.data_bits; ++i) {
        const bool bit = (data >> i) & 1u;
        frame.bits.push_back(bit);
        ones ^= bit;
    }
    if (format.parity == 'E') frame.bits.push_back(ones);
    if (format.parity == 'O') frame.bits.push_back(!ones);
    // Stop bits in half-bit resolution would need a finer grid; half and one-and-a-half stop
    // bits are rounded up to whole bits on the wire.
    const int stop = int(std::ceil(format.stop_bits));
    for (int i = 0; i < std::max(stop, 1); ++i) frame.bits.push_back(true);
    return frame;
}

namespace {

// Whether the three samples around the middle of each bit, taken at `read` cycles a bit from a
// frame's start edge, all land in the bit of the same index of a frame sent at `sent` cycles a
// bit, up to the bit at `last` (the stop bit). The samples drift from their bits by the same
// amount more at every bit, so the last bit decides; a margin keeps rounding on the side of
// sampling.
bool samples_in_their_bits(double sent, double read, int last) {
    const double margin = sent * 1e-6;
    return (double(last) + 0.5 - 1.0 / 16) * read > double(last) * sent + margin &&
           (double(last) + 0.5 + 1.0 / 16) * read < double(last + 1) * sent - margin;
}

template <class Frames>
SampledFrame sample_frames(const Frames& line, double edge, double bit_cycles, const SerialFormat& format) {
    SampledFrame result;
    const int bits = word_bits(format);
    // Nearly every byte: a frame starting at this very edge, alone on the line there, at a rate
    // close enough to the receiver's that every sample below lands in the bit it is meant for
    // (the divider's rounding leaves a fraction of a percent; the samples keep a sixteenth of a
    // bit from its edges over a dozen bits), and reaching past the first stop bit. The frame's
    // bits are then what sampling finds.
    double before = -1;
    for (const WireFrame& f : line) {
        if (f.start > edge) break;
        if (f.start < edge) {
            before = std::max(before, f.end());
            continue;
        }
        if (before <= edge && f.bits.size() >= size_t(bits) + 2 && samples_in_their_bits(f.bit_cycles, bit_cycles, bits + 1)) {
            bool ones = false;
            for (int i = 0; i < bits; ++i) {
                const bool bit = f.bits[size_t(1 + i)];
                if (i < format.data_bits && bit) result.data = uint16_t(result.data | (1u << i));
                ones ^= bit;
            }
            if (format.parity == 'E') result.parity_error = ones;
            if (format.parity == 'O') result.parity_error = !ones;
            result.framing_error = !f.bits[size_t(1 + bits)];
            result.complete = edge + (double(bits) + 1.5) * bit_cycles;
            return result;
        }
        break;
    }
    auto sample = [&](int index, bool* noisy) {
        const double centre = edge + (double(index) + 0.5) * bit_cycles;
        const bool a = level_at(line, centre - bit_cycles / 16);
        const bool b = level_at(line, centre);
        const bool c = level_at(line, centre + bit_cycles / 16);
        if (a != b || b != c) *noisy = true;
        return (int(a) + int(b) + int(c)) >= 2;
    };
    bool noisy = false;
    bool ones = false;
    (void)sample(0, &noisy);
    for (int i = 0; i < bits; ++i) {
        const bool bit = sample(1 + i, &noisy);
        if (i < format.data_bits) {
            if (bit) result.data = uint16_t(result.data | (1u << i));
        }
        ones ^= bit;
    }
    if (format.parity == 'E') result.parity_error = ones;
    if (format.parity == 'O') result.parity_error = !ones;
    result.framing_error = !sample(1 + bits, &noisy);
    result.noise_error = noisy;
    result.complete = edge + (double(bits) + 1.5) * bit_cycles;
    return result;
}

}  // namespace

SampledFrame sample_line(const std::deque<WireFrame>& line, double edge, double bit_cycles, const SerialFormat& format) {
    return sample_frames(line, edge, bit_cycles, format);
}

UsartModel::UsartModel(Simulation& sim, const GpioModel& gpio, std::string name, uint32_t base, int irq, unsigned alt_fn,
                       std::optional<Pin> tx, std::optional<Pin> rx)
    : sim_(sim), gpio_(gpio), name_(std::move(name)), base_(base), irq_(irq), alt_fn_(alt_fn), tx_pin_(tx), rx_pin_(rx),
      table_(name_) {
    declare_rules();
}

void UsartModel::reset() {
    // Events were dropped with the device's: only the identifiers go.
    tx_event_ = {};
    rx_event_ = {};
    hardware_reset();
    line_.clear();
    rx_ready_ = 0;
    frames_sent_ = frames_received_ = frames_aborted_ = 0;
    rates_.clear();
    if (peer_ != nullptr) peer_->on_reset();
}

void UsartModel::hardware_reset() {
    cr1_ = cr2_ = cr3_ = brr_ = presc_ = gtpr_ = rtor_ = flags_ = 0;
    tx_fifo_.clear();
    rx_fifo_.clear();
    shifting_ = false;
    sim_.cancel(tx_event_);
    sim_.cancel(rx_event_);
    auto_baud_pending_ = false;
    sim_.set_line_level(16 + irq_, false);
}

bool UsartModel::enabled() const { return (cr1_ & USART_CR1_UE) != 0; }
bool UsartModel::transmitter_on() const { return enabled() && (cr1_ & USART_CR1_TE) != 0; }
bool UsartModel::receiver_on() const { return enabled() && (cr1_ & USART_CR1_RE) != 0; }

double UsartModel::baud() const {
    const double kernel = double(sim_.core_hz()) / double(kPrescalers[std::min<uint32_t>(presc_ & 0xF, 11)]);
    if (USART_CR1_OVER8.of(cr1_) == stm32u5::usart::OVER8::Oversampling16) return brr_ == 0 ? 0 : kernel / double(brr_);
    const uint32_t usartdiv = (brr_ & ~0xFu) | ((brr_ & 0x7u) << 1);
    return usartdiv == 0 ? 0 : 2 * kernel / double(usartdiv);
}

SerialFormat UsartModel::format() const {
    SerialFormat f;
    const int word = USART_CR1_M1.of(cr1_) == stm32u5::usart::M1::Bit7   ? 7
                     : USART_CR1_M0.of(cr1_) == stm32u5::usart::M0::Bit9 ? 9
                                                                         : 8;
    const bool parity = (cr1_ & USART_CR1_PCE) != 0;
    f.data_bits = parity ? word - 1 : word;
    f.parity = !parity ? 'N' : USART_CR1_PS.of(cr1_) == stm32u5::usart::PS::Odd ? 'O' : 'E';
    constexpr double stops[4] = {1, 0.5, 2, 1.5};
    f.stop_bits = stops[(cr2_ & USART_CR2_STOP_Msk) >> USART_CR2_STOP_Pos];
    return f;
}

double UsartModel::bit_cycles() const {
    const double rate = baud();
    return rate > 0 ? double(kCpuHz) / rate : 0;
}

std::optional<uint16_t> UsartModel::decode_at(const WireFrame& frame, double baud, const SerialFormat& format) {
    // Rates this close sample every bit in its middle: the sender's byte, without sampling.
    const double bit_cycles = double(kCpuHz) / baud;
    if (std::abs(frame.bit_cycles - bit_cycles) < bit_cycles * 1e-3 &&
        frame.bits.size() == make_frame(0, 0, 1, format).bits.size()) {
        return frame.data;
    }
    // The frame alone, where it lies: no copy of its bits into a line of its own.
    const SampledFrame s = sample_frames(std::span<const WireFrame>(&frame, 1), frame.start, double(kCpuHz) / baud, format);
    if (s.framing_error) return std::nullopt;
    return s.data;
}

uint32_t UsartModel::isr() const {
    uint32_t v = flags_;
    if (!rx_fifo_.empty()) v |= USART_ISR_RXNE;
    if (tx_fifo_.size() < kFifoDepth) v |= USART_ISR_TXE;
    if (tx_fifo_.empty()) v |= USART_ISR_TXFE;
    if (tx_fifo_.empty() && !shifting_) v |= USART_ISR_TC;
    if (transmitter_on()) v |= USART_ISR_TEACK;
    if (receiver_on()) v |= USART_ISR_REACK;
    return v;
}

void UsartModel::update_irq() {
    const uint32_t v = isr();
    bool asserted = false;
    if ((cr1_ & USART_CR1_RXNEIE) && (v & (USART_ISR_RXNE | USART_ISR_ORE))) asserted = true;
    if ((cr3_ & USART_CR3_EIE) && (v & (USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE))) asserted = true;
    if ((cr1_ & USART_CR1_PEIE) && (v & USART_ISR_PE)) asserted = true;
    if ((cr1_ & kCr1TxeIe) && (v & USART_ISR_TXE)) asserted = true;
    if ((cr1_ & kCr1TcIe) && (v & USART_ISR_TC)) asserted = true;
    sim_.set_line_level(16 + irq_, asserted);
}

uint32_t UsartModel::read(uint32_t address, unsigned) {
    switch (address - base_) {
        case kCr1: return cr1_;
        case kCr2: return cr2_;
        case kCr3: return cr3_;
        case kBrr: return brr_;
        case kGtpr: return gtpr_;
        case kRtor: return rtor_;
        case kIsr: {
            const uint32_t v = isr();
            update_irq();
            return v;
        }
        case kRdr: {
            if (rx_fifo_.empty()) return 0;
            const uint16_t data = rx_fifo_.front();
            rx_fifo_.pop_front();
            update_irq();
            return data;
        }
        case kPresc: return presc_;
        default: return 0;
    }
}

void UsartModel::write(uint32_t address, unsigned size, uint32_t value) {
    table_.check_write(sim_, address - base_, size, value);
    switch (address - base_) {
        case kCr1: {
            const bool receiver_was_on = receiver_on();
            const bool transmitter_was_on = transmitter_on();
            const bool was_enabled = enabled();
            cr1_ = value;
            if (was_enabled && !enabled()) {
                // RM0456, UE: "the USART prescalers and outputs are stopped immediately, and all
                // current operations are discarded"; the status flags are reset. The frame on the
                // wire is cut (the peer never gets it) and what waits to be sent is gone.
                flags_ = 0;
                tx_fifo_.clear();
            }
            // A transmitter switched off mid-frame freezes its baud counters: the frame is lost
            // (RM0456: "Resetting the TE bit during the transmission corrupts the data").
            if (transmitter_was_on && !transmitter_on() && shifting_) {
                sim_.cancel(tx_event_);
                shifting_ = false;
                frames_aborted_++;
                if (trace_tx_) {
                    trace_tx_.truncate(double(sim_.now()));
                    trace_tx_.set(double(sim_.now()), true);
                }
            }
            if (!was_enabled && enabled()) note_rate();
            if (receiver_was_on && !receiver_on()) sim_.cancel(rx_event_);
            if (receiver_on() && !receiver_was_on) rx_ready_ = double(sim_.now());
            if (!shifting_) start_next_frame();
            schedule_reception();
            break;
        }
        case kCr2: {
            cr2_ = value;
            if (cr2_ & USART_CR2_ABREN) {
                flags_ &= ~(USART_ISR_ABRF | USART_ISR_ABRE);
                auto_baud_pending_ = true;
            } else {
                auto_baud_pending_ = false;
            }
            break;
        }
        case kCr3: cr3_ = value; break;
        case kBrr: brr_ = value & 0xFFFF; break;
        case kGtpr: gtpr_ = value; break;
        case kRtor: rtor_ = value; break;
        case kRqr:
            if (value & USART_RQR_ABRRQ) {
                flags_ &= ~(USART_ISR_ABRF | USART_ISR_ABRE);
                auto_baud_pending_ = (cr2_ & USART_CR2_ABREN) != 0;
            }
            if (value & USART_RQR_RXFRQ) rx_fifo_.clear();
            if (value & USART_RQR_TXFRQ) tx_fifo_.clear();
            break;
        case kIcr: flags_ &= ~(value & kLineErrors); break;
        case kTdr:
            if (tx_fifo_.size() < ((cr1_ & USART_CR1_FIFOEN) ? kFifoDepth : 1)) tx_fifo_.push_back(uint16_t(value & 0x1FF));
            if (!shifting_) start_next_frame();
            break;
        case kPresc: presc_ = value & 0xF; break;
        default: break;
    }
    update_irq();
}

// A frame's edges, from its start bit to the idle level after its stop bits.
void UsartModel::draw(const TracePin& pin, const WireFrame& frame) {
    for (size_t k = 0; k < frame.bits.size(); ++k) pin.set(frame.start + double(k) * frame.bit_cycles, frame.bits[k]);
    pin.set(frame.end(), true);
}

// ---- transmitter -----------------------------------------------------------------------------

void UsartModel::start_next_frame() {
    if (tx_fifo_.empty() || !transmitter_on() || bit_cycles() <= 0) return;
    shifting_data_ = tx_fifo_.front();
    tx_fifo_.pop_front();
    shifting_ = true;
    shifting_frame_ = make_frame(shifting_data_, double(sim_.now()), bit_cycles(), format());
    if (trace_tx_ && (!tx_pin_ || gpio_.routed_to(tx_pin_->port, tx_pin_->pin, alt_fn_))) draw(trace_tx_, shifting_frame_);
    const uint64_t end = uint64_t(std::ceil(shifting_frame_.end()));
    tx_event_ = sim_.schedule_at(end > sim_.now() ? end : sim_.now() + 1, [this] {
        tx_event_ = {};
        shifting_ = false;
        frames_sent_++;
        // Nothing leaves the chip on a pin that is not routed to the peripheral.
        const bool routed = !tx_pin_ || gpio_.routed_to(tx_pin_->port, tx_pin_->pin, alt_fn_);
        // A copy: the peer may answer by making the port start its next frame.
        const WireFrame frame = shifting_frame_;
        if (peer_ != nullptr && routed) peer_->on_frame(*this, frame);
        start_next_frame();
        update_irq();
    });
}

// ---- receiver --------------------------------------------------------------------------------

void UsartModel::send(uint16_t data, double baud, const SerialFormat& format) {
    double start = double(sim_.now());
    if (!line_.empty()) start = std::max(start, line_.back().end());
    line_.push_back(make_frame(data, start, double(kCpuHz) / baud, format));
    if (trace_rx_) draw(trace_rx_, line_.back());
    if (on_peer_frame) on_peer_frame(line_.back());
    schedule_reception();
}

void UsartModel::cancel_sends() {
    const double now = double(sim_.now());
    while (!line_.empty() && line_.back().start > now) line_.pop_back();
    if (trace_rx_) trace_rx_.truncate(line_.empty() ? now : std::max(now, line_.back().end()));
}

double UsartModel::peer_idle_at() const {
    const double now = double(sim_.now());
    return line_.empty() ? now : std::max(now, line_.back().end());
}

void UsartModel::trim_line(double before) {
    while (!line_.empty() && line_.front().end() <= before) line_.pop_front();
}

void UsartModel::schedule_reception() {
    if (rx_event_.valid()) return;
    if (!receiver_on()) {
        trim_line(double(sim_.now()));
        return;
    }
    trim_line(rx_ready_);
    const auto edge = next_falling_edge(line_, rx_ready_);
    if (!edge) return;
    double when;
    if (auto_baud_pending_) {
        // The measurement needs the peer's own edges: decided once the peer's frame is over.
        when = edge->second->end();
    } else {
        const double bits = bit_cycles();
        if (bits <= 0) return;
        when = edge->first + (double(word_bits(format())) + 1.5) * bits;
    }
    const uint64_t at = std::max<uint64_t>(uint64_t(std::ceil(when)), sim_.now());
    rx_event_edge_ = edge->first;
    rx_event_ = sim_.schedule_at(at, [this] {
        rx_event_ = {};
        receive_frame(rx_event_edge_);
        update_irq();
        schedule_reception();
    });
}

void UsartModel::receive_frame(double edge) {
    if (!receiver_on()) {
        rx_ready_ = double(sim_.now());
        return;
    }
    if (auto_baud_pending_) {
        auto_baud(edge);
        return;
    }
    const SampledFrame s = sample_line(line_, edge, bit_cycles(), format());
    rx_ready_ = s.complete;
    frames_received_++;
    if (s.framing_error) flags_ |= USART_ISR_FE;
    if (s.noise_error) flags_ |= USART_ISR_NE;
    if (s.parity_error) flags_ |= USART_ISR_PE;
    if (rx_fifo_.size() >= ((cr1_ & USART_CR1_FIFOEN) ? kFifoDepth : 1)) {
        flags_ |= USART_ISR_ORE;  // nobody drained the FIFO: the byte is lost
        return;
    }
    rx_fifo_.push_back(s.data);
}

void UsartModel::auto_baud(double edge) {
    const uint32_t mode = (cr2_ & USART_CR2_ABRMOD_Msk) >> USART_CR2_ABRMOD_Pos;
    // What each mode times from the start bit's falling edge, and over how many bits.
    double measured = 0;
    int bits = 1;
    if (mode == 0) {
        const auto rises = transitions_after(line_, edge, true, 1);
        if (!rises.empty()) measured = rises[0] - edge;
    } else {
        const size_t which = mode == 3 ? 4 : 1;
        bits = mode == 1 ? 2 : 8;
        const auto falls = transitions_after(line_, edge, false, which);
        if (falls.size() == which) measured = falls[which - 1] - edge;
    }
    auto_baud_pending_ = false;
    flags_ |= USART_ISR_ABRF;
    const double kernel_cycles = measured * double(sim_.core_hz()) / double(kCpuHz) /
                                 double(kPrescalers[std::min<uint32_t>(presc_ & 0xF, 11)]);
    const double per_bit = kernel_cycles / double(bits);
    uint32_t brr = 0;
    if (USART_CR1_OVER8.of(cr1_) == stm32u5::usart::OVER8::Oversampling8) {
        const uint32_t usartdiv = uint32_t(std::lround(2 * per_bit));
        brr = (usartdiv & ~0xFu) | ((usartdiv & 0xFu) >> 1);
        if (usartdiv < 16) brr = 0;
    } else {
        brr = uint32_t(std::lround(per_bit));
        if (brr < 16) brr = 0;
    }
    if (measured <= 0 || brr == 0 || brr > 0xFFFF) {
        flags_ |= USART_ISR_ABRE;
        rx_ready_ = edge + 1;
        return;
    }
    brr_ = brr;
    note_rate();
    const SampledFrame s = sample_line(line_, edge, bit_cycles(), format());
    rx_ready_ = s.complete;
    frames_received_++;
    const bool pattern_ok = (mode != 2 || s.data == 0x7F) && (mode != 3 || s.data == 0x55);
    if (!pattern_ok || s.framing_error) {
        flags_ |= USART_ISR_ABRE;
        return;
    }
    if (rx_fifo_.size() < kFifoDepth) rx_fifo_.push_back(s.data);
}

}  // namespace sim
