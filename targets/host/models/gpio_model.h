// GPIO ports A..I: mode, output type, speed, pull, alternate function, output and input levels.
// Every change of a pin's mode or driven level is recorded with its device time, so tests and
// the runner can see what the firmware did with a pin; outside-device models may drive inputs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/simulation.h"

namespace sim {

class GpioModel : public Model {
public:
    static constexpr int kPorts = 9;  // A..I
    static constexpr uint32_t kPortStride = 0x400;

    enum class Mode : uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };

    struct Change {
        uint64_t cycles;
        char port;  // 'A'..
        uint8_t pin;
        Mode mode;
        bool level;  // the level the pin shows (driven or input)
    };

    explicit GpioModel(Simulation& sim) : sim_(sim) {}
    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;

    Mode mode(char port, int pin) const;
    bool level(char port, int pin) const;
    // The pin is in alternate-function mode with function `function`.
    bool routed_to(char port, int pin, unsigned function) const;
    // Drives an input from outside the device.
    void set_input(char port, int pin, bool level);
    const std::vector<Change>& changes() const { return changes_; }
    // Called on every recorded change (the external-interrupt controller and outside-device
    // models react to pins); listeners stay across device resets.
    void listen(std::function<void(const Change&)> listener) { listeners_.push_back(std::move(listener)); }

private:
    struct Port {
        uint32_t moder = 0xFFFFFFFF;  // analog after reset
        uint32_t otyper = 0, ospeedr = 0, pupdr = 0, odr = 0, idr = 0, lckr = 0;
        uint32_t afr[2] = {0, 0};
    };
    void record(int port, int pin);
    void record_all(int port, const Port& before);

    Simulation& sim_;
    std::array<Port, kPorts> ports_{};
    std::vector<Change> changes_;
    std::vector<std::function<void(const Change&)>> listeners_;
};

}  // namespace sim
