// Named power scenarios of the board: the battery behind the charger and what is plugged into
// the USB-C port. The runner's --battery and --source take them from here, and the report
// describes the outcome (battery and charger state, the PD contract history).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "board/board.h"

namespace sim {

struct BatteryScenario {
    const char* name;
    const char* help;
    void (*apply)(Board& board);
};

struct SourceScenario {
    const char* name;
    const char* help;
    PdSourceModel::Scenario source;
    bool answering;  // false: the source shows Rp and VBUS but never speaks PD again
};

std::span<const BatteryScenario> battery_scenarios();
const BatteryScenario* battery_scenario(std::string_view name);
std::span<const SourceScenario> source_scenarios();
const SourceScenario* source_scenario(std::string_view name);

// Plugs the source into the port, its Rp on CC1 or (flipped cable) CC2.
void plug_source(Board& board, const SourceScenario& scenario, bool flipped);

// The battery, the charger and the USB-C port as a report section (indented lines).
std::string power_report(const Board& board);

}  // namespace sim
