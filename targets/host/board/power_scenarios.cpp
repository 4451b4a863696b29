#include "board/power_scenarios.h"

#include <cstdio>

namespace sim {

namespace {

constexpr auto fixed_pdo = PdSourceModel::fixed_pdo;
constexpr auto pps_pdo = PdSourceModel::pps_pdo;

void set_battery(Board& board, uint16_t millivolts, Bq25798Model::Charge charge = Bq25798Model::Charge::Fast,
                 bool present = true) {
    Bq25798Model::Battery battery = board.charger.battery();
    battery.present = present;
    battery.millivolts = millivolts;
    battery.charge = charge;
    board.charger.set_battery(battery);
}

const BatteryScenario kBatteries[] = {
    {"normal", "a battery at 3.8 V (the default)", [](Board& b) { set_battery(b, 3800); }},
    {"absent", "no battery behind the charger", [](Board& b) { set_battery(b, 0, Bq25798Model::Charge::Fast, false); }},
    {"low", "a battery at 3.25 V", [](Board& b) { set_battery(b, 3250); }},
    {"critical", "a battery at 3.05 V", [](Board& b) { set_battery(b, 3050); }},
    {"full", "a full battery (4.2 V): on a charger it reports charge termination",
     [](Board& b) { set_battery(b, 4200, Bq25798Model::Charge::Done); }},
    {"taper", "a battery at 4.1 V in the taper phase of charging",
     [](Board& b) { set_battery(b, 4100, Bq25798Model::Charge::Taper); }},
    {"fault", "a battery at 3.7 V and the charger reporting battery over-voltage and thermal shutdown",
     [](Board& b) {
         set_battery(b, 3700);
         b.charger.set_fault(uint16_t(0x0020 | 0x0400));  // VBAT_OVP, TSHUT
     }},
};

const std::vector<uint32_t> kMulti = {fixed_pdo(5000, 3000), fixed_pdo(9000, 3000), fixed_pdo(15000, 3000)};

const SourceScenario kSources[] = {
    {"none", "nothing in the USB-C port (the default)", {}, true},
    {"typec", "a Type-C port without PD (default USB current on CC)", {{}, 2, 1, PdSourceModel::Policy::Accept}, true},
    {"5v", "a PD 3.0 charger offering 5 V 3 A only", {{fixed_pdo(5000, 3000)}, 2, 3, PdSourceModel::Policy::Accept}, true},
    {"5-9-15v", "a PD 3.0 charger offering 5, 9 and 15 V at 3 A", {kMulti, 2, 3, PdSourceModel::Policy::Accept}, true},
    {"pd2", "a PD 2.0 charger offering 5 V 3 A and 9 V 2 A, 1.5 A on CC",
     {{fixed_pdo(5000, 3000), fixed_pdo(9000, 2000)}, 1, 2, PdSourceModel::Policy::Accept}, true},
    {"pps", "a PD 3.0 charger offering 5 V 3 A and a programmable 3.3-11 V 3 A supply",
     {{fixed_pdo(5000, 3000), pps_pdo(3300, 11000, 3000)}, 2, 3, PdSourceModel::Policy::Accept}, true},
    {"rejects", "a charger that gives 5 V and rejects every request above it (1.5 A on CC)",
     {kMulti, 2, 2, PdSourceModel::Policy::Reject}, true},
    {"waits", "a charger that answers the first three requests above 5 V with Wait, then accepts (1.5 A on CC)",
     {kMulti, 2, 2, PdSourceModel::Policy::Wait, 3}, true},
    {"hard-resets", "a charger that answers every request with a hard reset (1.5 A on CC)",
     {kMulti, 2, 2, PdSourceModel::Policy::HardReset}, true},
    {"silent", "a PD charger that never speaks (3 A on CC)", {kMulti, 2, 3, PdSourceModel::Policy::Accept}, false},
};

std::string milli(uint32_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%03u", value / 1000, value % 1000);
    return text;
}

}  // namespace

std::span<const BatteryScenario> battery_scenarios() { return kBatteries; }
const BatteryScenario* battery_scenario(std::string_view name) {
    for (const BatteryScenario& s : kBatteries) {
        if (name == s.name) return &s;
    }
    return nullptr;
}
std::span<const SourceScenario> source_scenarios() { return kSources; }
const SourceScenario* source_scenario(std::string_view name) {
    for (const SourceScenario& s : kSources) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

void plug_source(Board& board, const SourceScenario& scenario, bool flipped) {
    if (std::string_view(scenario.name) == "none") return;
    board.pd_source.set_answering(scenario.answering);
    board.pd_source.attach(flipped ? 2 : 1, scenario.source);
}

std::string power_report(const Board& board) {
    const Bq25798Model& charger = board.charger;
    const Bq25798Model::Battery& battery = charger.battery();
    const Bq25798Model::Input& input = charger.input();
    std::string out;
    char line[256];
    if (battery.present) {
        std::snprintf(line, sizeof line, "  battery:      %u mV, ", battery.millivolts);
        out += line;
        const bool charging = input.present && charger.charge_enabled() && battery.charge != Bq25798Model::Charge::Done;
        const char* phase = battery.charge == Bq25798Model::Charge::Taper ? "taper" : "fast";
        if (charging) {
            out += std::string("charging (") + phase + ")\n";
        } else if (input.present) {
            out += battery.charge == Bq25798Model::Charge::Done ? "full (charge done)\n" : "not charging (charging disabled)\n";
        } else {
            std::snprintf(line, sizeof line, "discharging at %u mA\n", battery.load_milliamps);
            out += line;
        }
    } else {
        out += "  battery:      absent\n";
    }
    std::snprintf(line, sizeof line,
                  "  charger:      %s; input %s; limits: input %u mA, charge %u mA at %u mV; charging %s; "
                  "ADC %s; %u interrupt%s\n",
                  charger.transfers_refused() > 0 ? "stopped answering on the I2C bus" : "answering",
                  input.present ? (std::to_string(input.millivolts) + " mV").c_str() : "none",
                  charger.input_current_limit_ma(), charger.charge_current_limit_ma(), charger.charge_voltage_limit_mv(),
                  charger.charge_enabled() ? "enabled" : "disabled", charger.adc_enabled() ? "on" : "off",
                  charger.interrupts_raised(), charger.interrupts_raised() == 1 ? "" : "s");
    out += line;
    const uint16_t fault = uint16_t(charger.registers[0x20] | charger.registers[0x21] << 8);
    static const char* const kFaultNames[16] = {"VAC1_OVP", "VAC2_OVP", "CONV_OCP", "IBAT_OCP", "IBUS_OCP", "VBAT_OVP",
                                                "VBUS_OVP", "IBAT_REG", nullptr,    nullptr,    "TSHUT",    nullptr,
                                                "OTG_UVP",  "OTG_OVP",  "VSYS_OVP", "VSYS_SHORT"};
    std::string faults;
    for (int bit = 0; bit < 16; ++bit) {
        if ((fault & (1u << bit)) && kFaultNames[bit] != nullptr) faults += std::string(faults.empty() ? "" : ", ") + kFaultNames[bit];
    }
    out += "  charger faults: " + (faults.empty() ? std::string("none") : faults) + "\n";

    const PdSourceModel& source = board.pd_source;
    if (source.history().empty()) {
        out += "  USB-C:        nothing plugged in\n";
        return out;
    }
    std::snprintf(line, sizeof line, "  USB-C:        %s on CC%u, VBUS %s V; %u request%s, %u hard reset%s sent, %u received\n",
                  source.line() != 0 ? "source" : "unplugged source", source.line() != 0 ? source.line() : 0u,
                  milli(source.vbus_mv()).c_str(), source.requests(), source.requests() == 1 ? "" : "s",
                  source.hard_resets_sent(), source.hard_resets_sent() == 1 ? "" : "s", source.hard_resets_received());
    out += line;
    out += "  PD history (device time, event, VBUS, current the source allows):\n";
    for (const PdSourceModel::Contract& c : source.history()) {
        std::string event = c.event;
        if (c.event == "contract") event += std::string(c.pps ? " PPS" : " fixed") + " #" + std::to_string(c.pdo);
        std::snprintf(line, sizeof line, "    %10.3f ms  %-28s %7s V  %6s A\n", double(c.cycles) / double(kCyclesPerMs),
                      event.c_str(), milli(c.millivolts).c_str(), milli(c.milliamps).c_str());
        out += line;
    }
    return out;
}

}  // namespace sim
