// The external-interrupt controller: each GPIO pin number has one line, routed to one port;
// an edge of the routed pin in the enabled direction sets the line's rising or falling pending
// flag and, when the line is unmasked, raises its interrupt (EXTI0..EXTI15).
#pragma once

#include <array>
#include <cstdint>

#include "models/gpio_model.h"
#include "sim/simulation.h"

namespace sim {

class ExtiModel : public Model {
public:
    ExtiModel(Simulation& sim, GpioModel& gpio);
    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;
    uint32_t word(uint32_t offset) const;

private:
    void pin_changed(const GpioModel::Change& change);

    Simulation& sim_;
    uint32_t rtsr_ = 0, ftsr_ = 0, rpr_ = 0, fpr_ = 0, imr_ = 0, emr_ = 0;
    std::array<uint32_t, 4> exticr_{};
    std::array<std::array<bool, 16>, GpioModel::kPorts> last_level_{};
};

}  // namespace sim
