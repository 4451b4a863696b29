// The BQ25798 charger on the I2C bus (7-bit address 0x6B): the registers the firmware uses, a
// battery and an input source that the scenario sets, the status, fault and ADC registers that
// follow them, flag registers cleared on read, and the INT line (PC0, open drain with a pull-up)
// pulsed low for 256 us when an unmasked flag is raised. The chip is powered from the battery:
// its registers live through device resets; REG_RST and power_on() restore the defaults.
#pragma once

#include <cstdint>

#include "models/gpio_model.h"
#include "models/i2c_model.h"
#include "sim/simulation.h"

namespace sim {

class Bq25798Model : public I2cRegisterDevice {
public:
    static constexpr uint8_t kAddress = 0x6B;
    static constexpr uint8_t kPartInformation = 0x19;  // PN 3 (BQ25798), revision 1

    enum class Charge : uint8_t { Fast = 3, Taper = 4, Done = 7 };  // what charging would be now
    struct Battery {
        bool present = true;
        uint16_t millivolts = 3800;
        uint16_t load_milliamps = 150;   // drawn from the battery without input
        uint16_t charge_milliamps = 1000;  // taken while charging (capped by the charge limit)
        Charge charge = Charge::Fast;
        uint16_t thermistor_permille = 500;  // TS as a fraction of the reference
    };
    struct Input {
        bool present = false;
        uint16_t millivolts = 5000;
        uint16_t milliamps = 400;
        uint8_t vbus_stat = 1;  // SDP
    };

    Bq25798Model(Simulation& sim, GpioModel& gpio) : sim_(sim), gpio_(gpio) { power_on(); }

    // Registers to their defaults, the INT line released.
    void power_on();
    // Called at each device reset: the line shows its pull-up.
    void on_device_reset() { gpio_.set_input('C', 0, !int_low_); }

    void set_battery(const Battery& battery);
    void set_input(const Input& input);  // plugging or unplugging raises the VBUS flag
    void set_fault(uint16_t fault_bits) { fault_ = fault_bits; }
    // TDIE_ADC: two's complement, 0.5 C a step (the chip reads -40 to 150 C).
    void set_die_celsius(float celsius) { die_half_degrees_ = uint16_t(int16_t(celsius * 2.0f)); }
    // A charger that stops answering: every transfer is refused (NACK).
    void set_answering(bool answering) { answering_ = answering; }
    // The chip drops off the bus after this many more transfers (0: never).
    void stop_answering_after(uint32_t transfers) { silent_after_ = transfers; }

    const Battery& battery() const { return battery_; }
    const Input& input() const { return input_; }
    // What the firmware configured.
    uint32_t input_current_limit_ma() const { return uint32_t(be16(0x06)) * 10; }
    uint32_t charge_current_limit_ma() const { return uint32_t(be16(0x03) & 0x1FF) * 10; }
    uint32_t charge_voltage_limit_mv() const { return uint32_t(be16(0x01) & 0x7FF) * 10; }
    bool charge_enabled() const { return (registers[0x0F] & 0x20) != 0; }
    bool adc_enabled() const { return (registers[0x2E] & 0x80) != 0; }
    uint8_t power_switch() const { return uint8_t((registers[0x11] >> 1) & 3); }
    uint32_t interrupts_raised() const { return interrupts_; }
    uint32_t transfers_refused() const { return refused_; }

    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;

private:
    uint16_t be16(uint8_t reg) const { return uint16_t(uint16_t(registers[reg]) << 8 | registers[uint8_t(reg + 1)]); }
    void put16(uint8_t reg, uint16_t value);
    bool charging() const;
    void refresh();  // status, fault and ADC registers from the scenario
    void raise_flag(uint8_t reg, uint8_t bits);

    Simulation& sim_;
    GpioModel& gpio_;
    Battery battery_;
    Input input_;
    uint16_t fault_ = 0;
    uint16_t die_half_degrees_ = 60;  // 30 C
    bool answering_ = true;
    uint32_t silent_after_ = 0;
    bool int_low_ = false;
    bool adc_ran_ = false;
    uint32_t interrupts_ = 0, refused_ = 0;
    uint8_t flags_[4] = {};
};

}  // namespace sim
