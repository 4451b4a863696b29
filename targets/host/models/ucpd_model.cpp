#include "models/ucpd_model.h"

#include "stm32u5/stm32u5xx.h"
#include "toolbox/crc32_calc.h"

namespace sim {

namespace {
constexpr uint32_t kCfg1 = 0x00, kCfg2 = 0x04, kCfg3 = 0x08, kCr = 0x0C, kImr = 0x10, kSr = 0x14, kIcr = 0x18,
                   kTxOrdset = 0x1C, kTxPaysz = 0x20, kRxOrdset = 0x28, kRxPaysz = 0x2C;
constexpr uint32_t kEventBits = 0x0000FFFFu | UCPD_SR_FRSEVT;
constexpr uint64_t kOrderedSetBits = 64 + 20;       // preamble and SOP
constexpr uint64_t kInterFrameCycles = 25 * kCpuHz / 1'000'000;  // 25 us between messages
constexpr uint64_t kAnalogStartCycles = 100 * kCpuHz / 1'000'000;
constexpr uint32_t kTypecEvent[2] = {UCPD_SR_TYPECEVT1, UCPD_SR_TYPECEVT2};
constexpr uint32_t kTcDis[2] = {UCPD_CR_CC1TCDIS, UCPD_CR_CC2TCDIS};
}  // namespace

void UcpdModel::reset() {
    cfg1_ = cfg2_ = cfg3_ = cr_ = imr_ = events_ = 0;
    tx_ordset_ = tx_paysz_ = rx_ordset_ = rx_paysz_ = 0;
    reported_[0] = reported_[1] = 0xFF;
    busy_until_ = 0;
    receiving_ = false;
    queue_.clear();
    pump_event_ = {};
    transmissions_ = sent_ = discarded_ = hard_resets_sent_ = 0;
}

uint32_t UcpdModel::status() const {
    uint32_t sr = events_;
    if (enabled() && (cr_ & UCPD_CR_CCENABLE_Msk)) {
        sr |= uint32_t(cc_[0] & 3) << UCPD_SR_TYPEC_VSTATE_CC1_Pos | uint32_t(cc_[1] & 3) << UCPD_SR_TYPEC_VSTATE_CC2_Pos;
    }
    return sr;
}

uint32_t UcpdModel::read(uint32_t address, unsigned) {
    switch (address - UCPD1_BASE) {
        case kCfg1: return cfg1_;
        case kCfg2: return cfg2_;
        case kCfg3: return cfg3_;
        case kCr: return cr_;
        case kImr: return imr_;
        case kSr: return status();
        case kTxOrdset: return tx_ordset_;
        case kTxPaysz: return tx_paysz_;
        case kRxOrdset: return rx_ordset_;
        case kRxPaysz: return rx_paysz_;
        default: return 0;
    }
}

void UcpdModel::write(uint32_t address, unsigned, uint32_t value) {
    const bool analog_was_on = enabled() && (cr_ & UCPD_CR_CCENABLE_Msk);
    switch (address - UCPD1_BASE) {
        case kCfg1:
            // UCPD1's kernel clock is HSI16 (RM0456, UCPD clocks; the chip database lists PCLK1,
            // its default for a block without a kernel-clock switch). The dividers count from it.
            if ((value & UCPD_CFGR1_UCPDEN) && !(cfg1_ & UCPD_CFGR1_UCPDEN) && hsi16_ready_ && !hsi16_ready_()) {
                sim_.model_error("UCPD1", "CFGR1", "UCPDEN", "enabled with its kernel clock (HSI16) off");
            }
            cfg1_ = value;
            break;
        case kCfg2: cfg2_ = value; break;
        case kCfg3: cfg3_ = value; break;
        case kCr: {
            cr_ = value & ~(UCPD_CR_TXSEND | UCPD_CR_TXHRST);
            if (!enabled()) break;
            if (value & UCPD_CR_TXHRST) {
                trace_message(selected_line(), nullptr, false);
                sim_.schedule_at(sim_.now() + kOrderedSetBits * kBitCycles, [this] {
                    events_ |= UCPD_SR_HRSTSENT;
                    ++hard_resets_sent_;
                    update_irq();
                    if (partner_ != nullptr && cc_[selected_line() - 1] != 0) partner_->on_hard_reset();
                });
            }
            if (value & UCPD_CR_TXSEND) start_transmit();
            break;
        }
        case kImr: imr_ = value; break;
        case kIcr:
            events_ &= ~(value & kEventBits);
            if (value & UCPD_SR_RXMSGEND) events_ &= ~UCPD_SR_RXERR;
            break;
        case kTxOrdset: tx_ordset_ = value & 0xFFFFF; break;
        case kTxPaysz: tx_paysz_ = value & 0x3FF; break;
        default: break;
    }
    const bool analog_on = enabled() && (cr_ & UCPD_CR_CCENABLE_Msk);
    if (analog_on && !analog_was_on) {
        // The analog front end settles, then each line's voltage state shows what is on it. The
        // event flags mark a change of that state: a line with nothing on it stays at 0 and
        // raises none.
        sim_.schedule_at(sim_.now() + kAnalogStartCycles, [this] {
            for (int line = 0; line < 2; ++line) {
                reported_[line] = cc_[line];
                if (cc_[line] != 0) events_ |= kTypecEvent[line];
            }
            update_irq();
        });
    }
    typec_check();
    update_irq();
}

bool UcpdModel::detector_on(int line) const {
    return enabled() && (cr_ & (1u << (UCPD_CR_CCENABLE_Pos + line))) && !(cr_ & kTcDis[line]);
}

void UcpdModel::typec_check() {
    for (int line = 0; line < 2; ++line) {
        if (detector_on(line) && reported_[line] != 0xFF && cc_[line] != reported_[line]) {
            reported_[line] = cc_[line];
            events_ |= kTypecEvent[line];
        }
    }
}

void UcpdModel::update_irq() { sim_.set_line_level(16 + irq_, (events_ & imr_) != 0); }

void UcpdModel::set_cc(uint8_t cc1, uint8_t cc2) {
    cc_[0] = cc1;
    cc_[1] = cc2;
    typec_check();
    update_irq();
}

void UcpdModel::start_transmit() {
    const size_t size = tx_paysz_;
    ++transmissions_;
    if (receiving_ || transmissions_ == discard_at_) {
        ++discarded_;
        sim_.schedule_at(sim_.now() + kInterFrameCycles, [this] {
            events_ |= UCPD_SR_TXMSGDISC;
            update_irq();
        });
        return;
    }
    std::vector<uint8_t> bytes(size);
    dma_.transfer(dma_.channel_for_request(GPDMA1_REQUEST_UCPD1_TX), bytes.data(), size, false);
    busy_until_ = sim_.now() + wire_cycles(size);
    const uint8_t line = selected_line();
    trace_message(line, &bytes, false);
    sim_.schedule_at(busy_until_, [this, bytes = std::move(bytes), line] {
        events_ |= UCPD_SR_TXMSGSENT;
        ++sent_;
        update_irq();
        if (partner_ != nullptr && cc_[line - 1] != 0) partner_->on_message(bytes);
        pump_partner();
    });
}

void UcpdModel::send_to_device(uint8_t line, std::vector<uint8_t> bytes, bool corrupt) {
    queue_.push_back(Pending{line, std::move(bytes), corrupt, false});
    pump_partner();
}

void UcpdModel::send_hard_reset_to_device(uint8_t line) {
    queue_.push_back(Pending{line, {}, false, true});
    pump_partner();
}

void UcpdModel::pump_partner() {
    if (queue_.empty() || pump_event_.valid() || receiving_) return;
    const uint64_t start = std::max(sim_.now(), busy_until_) + kInterFrameCycles;
    pump_event_ = sim_.schedule_at(start, [this] {
        pump_event_ = {};
        if (sim_.now() < busy_until_) {  // we started sending meanwhile: wait for the line
            pump_partner();
            return;
        }
        Pending next = std::move(queue_.front());
        queue_.erase(queue_.begin());
        const uint64_t bits = next.hard_reset ? kOrderedSetBits : kOrderedSetBits + 10 * next.bytes.size() + 45;
        receiving_ = true;
        busy_until_ = sim_.now() + bits * kBitCycles;
        trace_message(next.line, next.hard_reset ? nullptr : &next.bytes, next.corrupt);
        const bool sop_seen = !next.hard_reset;
        const uint8_t line = next.line;
        if (sop_seen) {
            sim_.schedule_at(sim_.now() + kOrderedSetBits * kBitCycles, [this, line] {
                if (enabled() && receiver_on() && selected_line() == line && (cfg1_ & (1u << UCPD_CFGR1_RXORDSETEN_Pos))) {
                    rx_ordset_ = 0;  // SOP
                    events_ |= UCPD_SR_RXORDDET;
                    update_irq();
                }
            });
        }
        sim_.schedule_at(busy_until_, [this, next = std::move(next)] {
            receiving_ = false;
            deliver(next.line, next.bytes, next.corrupt, next.hard_reset);
            pump_partner();
        });
    });
}

void UcpdModel::deliver(uint8_t line, const std::vector<uint8_t>& bytes, bool corrupt, bool hard_reset) {
    if (!enabled() || !receiver_on() || selected_line() != line) return;
    if (hard_reset) {
        if (cfg1_ & (1u << (UCPD_CFGR1_RXORDSETEN_Pos + 3))) {
            events_ |= UCPD_SR_RXHRSTDET;
            update_irq();
        }
        return;
    }
    if (!(cfg1_ & (1u << UCPD_CFGR1_RXORDSETEN_Pos))) return;
    std::vector<uint8_t> data = bytes;
    const size_t moved = dma_.transfer(dma_.channel_for_request(GPDMA1_REQUEST_UCPD1_RX), data.data(), data.size(), true);
    rx_paysz_ = uint32_t(data.size());
    if (moved < data.size()) events_ |= UCPD_SR_RXOVR;
    events_ |= UCPD_SR_RXMSGEND | (corrupt ? UCPD_SR_RXERR : 0u);
    update_irq();
}

}  // namespace sim

namespace sim {

// ---- the trace -------------------------------------------------------------------------------
//
// USB PD's physical layer: the preamble (64 alternating bits from 0), an ordered set of four
// K-codes (SOP: Sync-1 x3, Sync-2; hard reset: RST-1 x3, RST-2), the message's bytes and its
// CRC-32 (little-endian) as 4b5b symbols, low nibble first, then EOP; every 5-bit symbol goes
// out least significant bit first. Biphase mark coding: the line changes at every bit's start
// and a 1 changes it again in the middle. The line rests low and returns there after the last
// bit's closing edge.

namespace {
constexpr uint8_t kSymbols[16] = {0x1E, 0x09, 0x14, 0x15, 0x0A, 0x0B, 0x0E, 0x0F, 0x12, 0x13, 0x16, 0x17, 0x1A, 0x1B, 0x1C, 0x1D};
constexpr uint8_t kSync1 = 0x18, kSync2 = 0x11, kRst1 = 0x07, kRst2 = 0x19, kEop = 0x0D;
}  // namespace

void UcpdModel::trace_message(uint8_t line, const std::vector<uint8_t>* bytes, bool corrupt) {
    const TracePin& pin = trace_cc_[line == 2 ? 1 : 0];
    if (!pin) return;
    std::vector<bool> bits;
    for (int i = 0; i < 64; ++i) bits.push_back(i % 2 == 1);
    auto symbol = [&bits](uint8_t code) {
        for (int i = 0; i < 5; ++i) bits.push_back(((code >> i) & 1) != 0);
    };
    auto byte = [&](uint8_t b) {
        symbol(kSymbols[b & 0xF]);
        symbol(kSymbols[b >> 4]);
    };
    if (bytes == nullptr) {
        for (const uint8_t k : {kRst1, kRst1, kRst1, kRst2}) symbol(k);
    } else {
        for (const uint8_t k : {kSync1, kSync1, kSync1, kSync2}) symbol(k);
        for (const uint8_t b : *bytes) byte(b);
        uint32_t crc = crc32_calc_buffer(0, bytes->data(), bytes->size());
        if (corrupt) crc = ~crc;
        for (int i = 0; i < 4; ++i) byte(uint8_t(crc >> (8 * i)));
        symbol(kEop);
    }
    double t = double(sim_.now());
    // A hard reset may start while the other end still sends: it cuts that message off.
    pin.truncate(t);
    bool level = false;
    for (const bool bit : bits) {
        level = !level;
        pin.set(t, level);
        if (bit) {
            level = !level;
            pin.set(t + double(kBitCycles) / 2, level);
        }
        t += double(kBitCycles);
    }
    // The last bit ends on an edge like every other (a receiver times it by it); a line left
    // high there comes back low half a bit later.
    level = !level;
    pin.set(t, level);
    if (level) pin.set(t + double(kBitCycles) / 2, false);
}

}  // namespace sim
