// The runner's power scenarios and the report section they end in.
#include "board/power_scenarios.h"

#include <gtest/gtest.h>

namespace {

sim::RunResult run_for(sim::Board& board, uint64_t ms) {
    board.settle_after_update_error = false;
    return board.run(sim::board_boot_image, ms * sim::kCyclesPerMs);
}

// The report line holding `what`, from it on, blanks squeezed.
std::string line_of(const std::string& report, const std::string& what) {
    const size_t at = report.find(what);
    if (at == std::string::npos) return "";
    std::string line;
    for (size_t i = at; i < report.size() && report[i] != '\n'; ++i) {
        if (report[i] != ' ' || (!line.empty() && line.back() != ' ')) line += report[i];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

TEST(PowerScenarios, ReportShowsBatteryChargerFaultsAndTheContractHistory) {
    sim::Board board;
    sim::battery_scenario("fault")->apply(board);
    sim::plug_source(board, *sim::source_scenario("pd2"), true);
    const sim::RunResult r = run_for(board, 6000);
    EXPECT_EQ(r.outcome, sim::Outcome::TimeLimit) << r.message;
    const std::string report = sim::power_report(board);
    EXPECT_NE(report.find("battery:      3700 mV, charging (fast)"), std::string::npos) << report;
    EXPECT_NE(report.find("input 9000 mV; limits: input 2000 mA"), std::string::npos) << report;
    EXPECT_NE(report.find("charger faults: VBAT_OVP, TSHUT"), std::string::npos) << report;
    EXPECT_NE(report.find("USB-C:        source on CC2, VBUS 9.000 V; 2 requests"), std::string::npos) << report;
    EXPECT_EQ(line_of(report, "contract fixed #1"), "contract fixed #1 5.000 V 3.000 A") << report;
    EXPECT_EQ(line_of(report, "contract fixed #2"), "contract fixed #2 9.000 V 2.000 A") << report;
}

TEST(PowerScenarios, EveryNamedScenarioRunsWithoutACrash) {
    for (const sim::SourceScenario& source : sim::source_scenarios()) {
        for (const sim::BatteryScenario& battery : sim::battery_scenarios()) {
            SCOPED_TRACE(std::string(source.name) + " / " + battery.name);
            sim::Board board;
            battery.apply(board);
            sim::plug_source(board, source, false);
            const sim::RunResult r = run_for(board, 4000);
            EXPECT_EQ(r.outcome, sim::Outcome::TimeLimit) << r.message << "\n" << board.log_uart.text;
            EXPECT_EQ(sim::power_report(board).find("stopped answering"), std::string::npos);
        }
    }
    EXPECT_EQ(sim::battery_scenario("nonsense"), nullptr);
    EXPECT_EQ(sim::source_scenario(""), nullptr);
}

}  // namespace
