#include "models/i2c_model.h"

#include "stm32u5/stm32u5xx.h"

namespace sim {
namespace {
constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kTimingr = 0x10, kIsr = 0x18, kIcr = 0x1C, kRxdr = 0x24, kTxdr = 0x28;
}  // namespace

bool I2cRegisterDevice::start(bool read) {
    if (!read) {
        first_byte_ = true;
        writes.emplace_back();
    }
    return true;
}

bool I2cRegisterDevice::write(uint8_t byte) {
    if (!writes.empty()) writes.back().push_back(byte);
    if (first_byte_) {
        pointer = byte;
        first_byte_ = false;
    } else {
        registers[pointer++] = byte;
    }
    return true;
}

I2cModel::I2cModel(Simulation& sim, uint32_t base, int event_irq)
    : sim_(sim), base_(base), irq_(event_irq), table_(chip_peripheral_at(base).name) {
    // RM0456, I2C_TIMINGR: "This register must be configured when the I2C is disabled (PE = 0)";
    // I2C_CR1 ANFOFF and DNF: "can only be programmed when the I2C is disabled (PE = 0)".
    table_.set_peek([this](uint32_t offset) { return offset == kCr1 ? cr1_ : offset == kTimingr ? timingr_ : 0u; });
    auto enabled = [this](uint32_t) { return (cr1_ & I2C_CR1_PE) != 0; };
    table_.lock("TIMINGR", {}, enabled, "changed while PE = 1 (configured only while the I2C is disabled, PE = 0)");
    table_.lock("CR1", {"ANFOFF", "DNF"}, enabled, "changed while PE = 1 (programmed only while the I2C is disabled, PE = 0)");
}

void I2cModel::reset() {
    cr1_ = cr2_ = timingr_ = isr_ = txdr_ = rxdr_ = 0;
    remaining_ = 0;
    reading_ = busy_ = txdr_full_ = false;
    phase_ = Phase::Idle;
    event_ = {};
    current_ = nullptr;
    transactions_ = 0;
}

// Nine bit times (eight data bits and the acknowledge) at the SCL period TIMINGR sets up from
// the kernel clock (the core clock on this board).
uint64_t I2cModel::byte_cycles() const {
    const uint64_t presc = ((timingr_ >> 28) & 0xF) + 1;
    const uint64_t scll = (timingr_ & 0xFF) + 1;
    const uint64_t sclh = ((timingr_ >> 8) & 0xFF) + 1;
    const uint64_t kernel_cycles_per_bit = presc * (scll + sclh);
    return sim_.device_cycles(9 * kernel_cycles_per_bit);
}

void I2cModel::schedule(uint64_t after, void (I2cModel::*step)()) {
    sim_.cancel(event_);
    event_ = sim_.schedule_at(sim_.now() + after, [this, step] {
        event_ = {};
        (this->*step)();
    });
}

uint32_t I2cModel::read(uint32_t address, unsigned) {
    switch (address - base_) {
        case kCr1: return cr1_;
        case kCr2: return cr2_;
        case kTimingr: return timingr_;
        case kIsr: return isr_ | (busy_ ? I2C_ISR_BUSY : 0u) | (txdr_full_ ? 0u : I2C_ISR_TXE);
        case kRxdr: {
            isr_ &= ~I2C_ISR_RXNE;
            if (phase_ == Phase::WaitRxdr) next_byte();
            return rxdr_;
        }
        default: return 0;
    }
}

void I2cModel::write(uint32_t address, unsigned size, uint32_t value) {
    table_.check_write(sim_, address - base_, size, value);
    switch (address - base_) {
        case kCr1:
            cr1_ = value;
            if ((cr1_ & I2C_CR1_PE) == 0) {  // software reset of the controller
                if (tracing() && (busy_ || phase_ != Phase::Idle)) trace_abandon();
                sim_.cancel(event_);
                isr_ = 0;
                busy_ = txdr_full_ = false;
                phase_ = Phase::Idle;
                current_ = nullptr;
            }
            break;
        case kTimingr: timingr_ = value; break;
        case kCr2: {
            cr2_ = value & ~(I2C_CR2_START | I2C_CR2_STOP);
            if ((cr1_ & I2C_CR1_PE) == 0) break;
            if (value & I2C_CR2_START) {
                start_transfer();
            } else if (value & I2C_CR2_STOP) {
                if (phase_ == Phase::Complete) generate_stop();
            } else if (phase_ == Phase::Reload) {
                // A new chunk continues the transfer without a condition.
                isr_ &= ~I2C_ISR_TCR;
                remaining_ = (value & I2C_CR2_NBYTES_Msk) >> I2C_CR2_NBYTES_Pos;
                next_byte();
            }
            break;
        }
        case kIcr:
            if (value & I2C_ICR_STOPCF) isr_ &= ~I2C_ISR_STOPF;
            if (value & I2C_ICR_NACKCF) isr_ &= ~I2C_ISR_NACKF;
            break;
        case kTxdr:
            txdr_ = value & 0xFF;
            txdr_full_ = true;
            isr_ &= ~I2C_ISR_TXIS;
            if (phase_ == Phase::WaitTxdr) next_byte();
            break;
        default: break;
    }
}

void I2cModel::start_transfer() {
    isr_ &= ~(I2C_ISR_TC | I2C_ISR_TCR | I2C_ISR_NACKF | I2C_ISR_STOPF);
    const bool repeated = busy_;
    busy_ = true;
    reading_ = I2C_CR2_DIR.of(cr2_) == stm32u5::i2c::DIR::Read;
    remaining_ = (cr2_ & I2C_CR2_NBYTES_Msk) >> I2C_CR2_NBYTES_Pos;
    phase_ = Phase::Address;
    if (tracing()) {
        trace_byte_begins(0);
        trace_address_ = true;
        trace_repeated_ = repeated;
    }
    schedule(byte_cycles(), &I2cModel::byte_done);
}

// The controller is ready to move the next byte of the chunk (or the chunk is done).
void I2cModel::next_byte() {
    if (remaining_ == 0) {
        if (I2C_CR2_RELOAD.of(cr2_) == stm32u5::i2c::RELOAD::NotCompleted) {
            isr_ |= I2C_ISR_TCR;
            phase_ = Phase::Reload;
        } else if (I2C_CR2_AUTOEND.of(cr2_) == stm32u5::i2c::AUTOEND::Automatic) {
            generate_stop();
        } else {
            isr_ |= I2C_ISR_TC;
            phase_ = Phase::Complete;
        }
        return;
    }
    if (!reading_ && !txdr_full_) {
        isr_ |= I2C_ISR_TXIS;
        phase_ = Phase::WaitTxdr;
        return;
    }
    if (reading_ && (isr_ & I2C_ISR_RXNE)) {
        phase_ = Phase::WaitRxdr;
        return;
    }
    phase_ = Phase::Data;
    const uint64_t stretch = current_ != nullptr ? current_->stretch() : 0;
    if (tracing()) trace_byte_begins(stretch);
    if (stretch == kNever) return;  // the clock is held low for good
    schedule(byte_cycles() + stretch, &I2cModel::byte_done);
}

void I2cModel::byte_done() {
    if (phase_ == Phase::Address) {
        const uint8_t address = uint8_t((cr2_ & 0xFE) >> 1);
        const auto it = devices_.find(address);
        current_ = it != devices_.end() ? it->second : nullptr;
        const bool acknowledged = current_ != nullptr && current_->start(reading_);
        if (tracing()) trace_byte(uint8_t((cr2_ & 0xFE) | (reading_ ? 1 : 0)), acknowledged);
        if (!acknowledged) {
            isr_ |= I2C_ISR_NACKF;
            generate_stop();
            return;
        }
        next_byte();
        return;
    }
    if (reading_) {
        rxdr_ = current_->read();
        isr_ |= I2C_ISR_RXNE;
        // The controller acknowledges every byte but the last of the transfer.
        const bool last = remaining_ == 1 && I2C_CR2_RELOAD.of(cr2_) != stm32u5::i2c::RELOAD::NotCompleted;
        if (tracing()) trace_byte(uint8_t(rxdr_), !last);
    } else {
        txdr_full_ = false;
        const bool acknowledged = current_->write(uint8_t(txdr_));
        if (tracing()) trace_byte(uint8_t(txdr_), acknowledged);
        if (!acknowledged) {
            remaining_--;
            isr_ |= I2C_ISR_NACKF;
            generate_stop();
            return;
        }
    }
    remaining_--;
    next_byte();
}

void I2cModel::generate_stop() {
    if (tracing()) trace_stop();
    phase_ = Phase::Idle;
    sim_.cancel(event_);
    event_ = sim_.schedule_at(sim_.now() + byte_cycles() / 9, [this] {
        event_ = {};
        if (current_ != nullptr) current_->stop();
        current_ = nullptr;
        busy_ = false;
        isr_ = (isr_ & ~(I2C_ISR_TC | I2C_ISR_TCR)) | I2C_ISR_STOPF;
        transactions_++;
    });
}

}  // namespace sim

namespace sim {

// ---- the trace -------------------------------------------------------------------------------
//
// A bit lasts (SCLL + 1 + SCLH + 1) prescaled kernel clocks: SCL low for the first part, high
// for the second; SDA changes in the middle of the low part and holds while SCL is high. The
// ninth clock carries the acknowledge (SDA low: ACK). A START pulls SDA low while SCL is high
// before the first clock falls; a repeated START first brings both lines high again. The
// controller charges a byte (with its START) nine bit times, so the conditions fit in them.

namespace {
struct BitTiming {
    double period, low, high;
};
BitTiming bit_timing(uint32_t timingr, double byte_cycles) {
    const double scll = double((timingr & 0xFF) + 1);
    const double sclh = double(((timingr >> 8) & 0xFF) + 1);
    const double period = byte_cycles / 9;
    return {period, period * scll / (scll + sclh), period * sclh / (scll + sclh)};
}
}  // namespace

void I2cModel::trace_byte_begins(uint64_t stretch) {
    if (stretch == kNever) {  // the target holds the clock low for good: no byte follows
        trace_scl_.set(double(sim_.now()), false);
        return;
    }
    trace_start_ = double(sim_.now());
    trace_stretch_ = stretch;
    trace_address_ = false;
    trace_scl_.hold(trace_start_);
    trace_sda_.hold(trace_start_);
}

void I2cModel::trace_byte(uint8_t byte, bool ack) {
    const BitTiming t = bit_timing(timingr_, double(byte_cycles()));
    const double t0 = trace_start_;
    const double first = t0 + double(trace_stretch_);  // the first bit's window starts here
    double data_at = first + t.low / 2;
    if (trace_address_ && trace_repeated_) {
        trace_scl_.set(t0, false);
        trace_sda_.set(t0 + t.low / 8, true);
        trace_scl_.set(t0 + t.low / 4, true);
        trace_sda_.set(t0 + 3 * t.low / 8, false);
        trace_scl_.set(t0 + t.low / 2, false);
        data_at = t0 + 5 * t.low / 8;
    } else if (trace_address_) {
        trace_sda_.set(t0, false);
        trace_scl_.set(t0 + t.low / 4, false);
        data_at = t0 + t.low / 2;
    } else {
        trace_scl_.set(t0, false);
    }
    for (int bit = 0; bit < 9; ++bit) {
        const double window = first + double(bit) * t.period;
        if (bit > 0) trace_scl_.set(window, false);
        const bool level = bit < 8 ? ((byte >> (7 - bit)) & 1) != 0 : !ack;
        trace_sda_.set(bit == 0 ? data_at : window + t.low / 2, level);
        trace_scl_.set(window + t.low, true);
    }
    trace_scl_.release();
    trace_sda_.release();
    trace_address_ = false;
}

void I2cModel::trace_stop() {
    const BitTiming t = bit_timing(timingr_, double(byte_cycles()));
    const double t0 = double(sim_.now());
    trace_scl_.set(t0, false);
    trace_sda_.set(t0 + t.low / 2, false);
    trace_scl_.set(t0 + t.low, true);
    trace_sda_.set(t0 + t.low + t.high / 2, true);
}

// The controller was switched off mid-transfer: what it had not finished never reached the
// bus, and both lines are released.
void I2cModel::trace_abandon() {
    const double now = double(sim_.now());
    trace_scl_.release();
    trace_sda_.release();
    trace_scl_.truncate(now);
    trace_sda_.truncate(now);
    trace_scl_.set(now, true);
    trace_sda_.set(now, true);
}

}  // namespace sim
