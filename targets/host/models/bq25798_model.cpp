#include "models/bq25798_model.h"

#include <cstring>

namespace sim {
namespace {
constexpr uint64_t kIntPulseCycles = 256 * (kCpuHz / 1'000'000);
}

void Bq25798Model::power_on() {
    std::memset(registers, 0, sizeof registers);
    // Datasheet defaults of the registers the firmware touches.
    put16(0x01, 1680);   // charge voltage limit 16.8 V (the chip's own default, above a 1-cell pack)
    put16(0x03, 100);    // charge current 1 A
    put16(0x06, 300);    // input current 3 A
    registers[0x0F] = 0xA2;  // EN_AUTO_IBATDIS, EN_CHG, EN_TERM
    registers[0x10] = 0x85;  // watchdog 40 s
    registers[0x11] = 0x7C;
    registers[0x12] = 0x00;
    registers[0x14] = 0x16;
    registers[0x17] = 0x7A;
    registers[0x18] = 0x54;
    registers[0x48] = kPartInformation;
    std::memset(flags_, 0, sizeof flags_);
    int_low_ = false;
    adc_ran_ = false;
    refresh();
}

void Bq25798Model::put16(uint8_t reg, uint16_t value) {
    registers[reg] = uint8_t(value >> 8);
    registers[uint8_t(reg + 1)] = uint8_t(value);
}

bool Bq25798Model::charging() const {
    return input_.present && battery_.present && charge_enabled() && battery_.charge != Charge::Done;
}

void Bq25798Model::refresh() {
    // Status 0x1B-0x1F.
    registers[0x1B] = uint8_t((input_.present ? 0x01 : 0) | (input_.present ? 0x08 : 0));
    uint8_t chg = 0;
    if (input_.present && battery_.present && charge_enabled()) chg = uint8_t(battery_.charge);
    registers[0x1C] = uint8_t(((input_.present ? input_.vbus_stat : 0) & 0xF) << 1 | (chg & 7) << 5);
    registers[0x1D] = battery_.present ? 0x01 : 0x00;
    registers[0x1E] = adc_ran_ ? 0x20 : 0x00;  // ADC_DONE_STAT
    registers[0x1F] = 0;
    registers[0x20] = uint8_t(fault_);
    registers[0x21] = uint8_t(fault_ >> 8);
    // ADC 0x31-0x42, big-endian; they keep their last values while the ADC is off.
    if (adc_enabled()) adc_ran_ = true;
    if (!adc_ran_ || !adc_enabled()) return;
    int32_t bat_ma = 0;
    uint32_t bus_ma = 0;
    if (charging()) {
        const uint32_t limit = charge_current_limit_ma();
        bat_ma = int32_t(battery_.charge_milliamps < limit ? battery_.charge_milliamps : limit);
        bus_ma = uint32_t(bat_ma) * 4200u / (input_.millivolts ? input_.millivolts : 5000u) + 50u;
    } else if (battery_.present && !input_.present) {
        bat_ma = -int32_t(battery_.load_milliamps);
    } else if (input_.present) {
        bus_ma = 50;
    }
    if (input_.present && bus_ma > input_current_limit_ma()) bus_ma = input_current_limit_ma();
    put16(0x31, uint16_t(bus_ma));
    put16(0x33, uint16_t(int16_t(bat_ma)));
    put16(0x35, input_.present ? input_.millivolts : 0);
    put16(0x37, 0);
    put16(0x39, 0);
    put16(0x3B, battery_.present ? battery_.millivolts : 0);
    put16(0x3D, input_.present ? uint16_t(battery_.millivolts > 3500 ? battery_.millivolts + 50 : 3550) : battery_.millivolts);
    put16(0x3F, uint16_t(battery_.thermistor_permille * 1024u / 1000u));  // 0.0976563 % a step
    put16(0x41, die_half_degrees_);
}

void Bq25798Model::raise_flag(uint8_t index, uint8_t bits) {
    flags_[index] |= bits;
    if ((bits & ~registers[0x28 + index]) == 0 || int_low_) return;
    int_low_ = true;
    ++interrupts_;
    gpio_.set_input('C', 0, false);
    sim_.schedule_at(sim_.now() + kIntPulseCycles, [this] {
        int_low_ = false;
        gpio_.set_input('C', 0, true);
    });
}

void Bq25798Model::set_battery(const Battery& battery) {
    const bool was = battery_.present;
    battery_ = battery;
    if (was != battery.present) raise_flag(1, 0x02);  // VBAT_PRESENT_FLAG
    refresh();
}

void Bq25798Model::set_input(const Input& input) {
    const bool was = input_.present;
    input_ = input;
    if (was != input.present) raise_flag(0, 0x01);  // VBUS_PRESENT_FLAG
    refresh();
}

bool Bq25798Model::start(bool read) {
    if (silent_after_ > 0 && --silent_after_ == 0) answering_ = false;
    if (!answering_) {
        ++refused_;
        return false;
    }
    if (read) refresh();
    return I2cRegisterDevice::start(read);
}

bool Bq25798Model::write(uint8_t byte) {
    const uint8_t at = pointer;
    const bool first = writes.empty() || writes.back().empty();
    if (!I2cRegisterDevice::write(byte)) return false;
    if (!first && at == 0x09 && (byte & 0x40)) {
        power_on();  // REG_RST: back to the defaults, the bit clears itself
    }
    return true;
}

uint8_t Bq25798Model::read() {
    const uint8_t at = pointer;
    if (at >= 0x22 && at <= 0x25) {
        // Flags read back what was raised since the last read, then clear.
        const uint8_t value = flags_[at - 0x22];
        flags_[at - 0x22] = 0;
        ++pointer;
        return value;
    }
    return I2cRegisterDevice::read();
}

}  // namespace sim
