// The power service on the booted image: the charger's battery and input scenarios, the USB PD
// sink against the PD source model on the cable, and what each leaves in the log, the charger
// and the source's contract history.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "board/board.h"
#include "kora/core/kernel.h"
#include "kora/core/log.h"
#include "kora/core/pubsub.h"
#include "kora/core/record.h"
#include "kora/core/thread.h"
#include "kora_hal/kora_hal_nvm.h"
#include "services/power/power.h"
#include "stm32u5/stm32u5xx.h"
#include "testing/runtime.h"

namespace {

using sim::PdSourceModel;
using sim::testing::Runtime;

constexpr auto fixed_pdo = PdSourceModel::fixed_pdo;
constexpr auto pps_pdo = PdSourceModel::pps_pdo;

// The image will boot with the Debug log and, with no card, fail its update at once while the
// services go on: the run does not end when the update fails.
void prepare_debug_boot(sim::Board& board) {
    board.settle_after_update_error = false;
    board.preset_boot_record(0, 1u << KoraHalNvmFlagDebug);
}

// Boots that way and runs for `ms` of device time. Anything but reaching the time limit is a failure.
void boot_for(sim::Board& board, uint64_t ms) {
    prepare_debug_boot(board);
    const sim::RunResult r = board.run(sim::board_boot_image, ms * sim::kCyclesPerMs);
    EXPECT_EQ(r.outcome, sim::Outcome::TimeLimit) << r.message << " in " << r.context << "\n" << board.log_uart.text;
}

bool has(const sim::Board& board, const std::string& text) { return board.log_uart.text.find(text) != std::string::npos; }
size_t count(const sim::Board& board, const std::string& text) {
    size_t n = 0;
    for (size_t at = board.log_uart.text.find(text); at != std::string::npos; at = board.log_uart.text.find(text, at + 1)) ++n;
    return n;
}

TEST(PowerService, BatteryScenariosReachTheLogAndTheCharger) {
    using Battery = sim::Bq25798Model::Battery;
    using Input = sim::Bq25798Model::Input;
    struct Case {
        const char* what;
        Battery battery;
        bool input;
        std::vector<const char*> lines;
        std::vector<const char*> absent;
    };
    Battery absent;
    absent.present = false;
    Battery low;
    low.millivolts = 3290;
    Battery critical;
    critical.millivolts = 3090;
    Battery charging_low;
    charging_low.millivolts = 3000;
    Battery full;
    full.charge = sim::Bq25798Model::Charge::Done;
    full.millivolts = 4200;
    const Case cases[] = {
        {"no battery", absent, false, {"Battery is not present"}, {"Battery is present", "Battery is ready"}},
        {"3.29 V discharging", low, false, {"Battery is present", "Battery state transition: Normal -> Low"}, {"Critical"}},
        {"3.09 V discharging", critical, false, {"Battery state transition: Normal -> Critical"}, {"-> Low"}},
        {"charging at 3.0 V", charging_low, true, {"Initializing USB PD"}, {"Battery state transition"}},
        {"full on a charger", full, true, {"Initializing USB PD"}, {"Battery state transition"}},
        {"on battery at 3.8 V", Battery{}, false, {"Running event loop"}, {"Initializing USB PD", "Battery state transition"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Board board;
        board.charger.set_battery(c.battery);
        Input input;
        input.present = c.input;
        board.charger.set_input(input);
        boot_for(board, 3500);
        for (const char* line : c.lines) EXPECT_TRUE(has(board, line)) << line << "\n" << board.log_uart.text;
        for (const char* line : c.absent) EXPECT_FALSE(has(board, line)) << line;
        // The start-up configuration reached the chip.
        EXPECT_EQ(board.charger.charge_current_limit_ma(), 1500u);
        EXPECT_EQ(board.charger.charge_voltage_limit_mv(), 4200u);
        EXPECT_EQ(board.charger.input_current_limit_ma(), 500u);
    }
}

TEST(PowerService, PluggingAChargerIsSeenThroughTheInterruptLine) {
    sim::Board board;
    prepare_debug_boot(board);
    static uint32_t input_limit_after_interrupt;
    static bool adc_after_interrupt;
    const sim::RunResult r = board.run(
        [&board] {
            board.schedule_at(1'500 * sim::kCyclesPerMs, [&board] {
                // The chip forgot its input limit and stopped its ADC: the service must set them again.
                board.charger.registers[0x06] = 0;
                board.charger.registers[0x07] = 0;
                board.charger.registers[0x2E] = 0;
                // The battery taken out at the same moment: its flag is read with the VBUS one.
                sim::Bq25798Model::Battery battery = board.charger.battery();
                battery.present = false;
                board.charger.set_battery(battery);
                sim::Bq25798Model::Input input;
                input.present = true;
                board.charger.set_input(input);
            });
            // Well before the next periodic update, which could mend things of its own.
            board.schedule_at(1'550 * sim::kCyclesPerMs, [&board] {
                input_limit_after_interrupt = board.charger.input_current_limit_ma();
                adc_after_interrupt = board.charger.adc_enabled();
            });
            sim::board_boot_image();
        },
        2'500 * sim::kCyclesPerMs);
    EXPECT_EQ(r.outcome, sim::Outcome::TimeLimit) << r.message;
    EXPECT_EQ(board.charger.interrupts_raised(), 1u);
    EXPECT_EQ(input_limit_after_interrupt, 500u);
    EXPECT_TRUE(adc_after_interrupt);
    // The flags word, then one line per set bit in ascending order.
    const std::string debug = "[D][Power] \033[0m";
    const size_t header = board.log_uart.text.find(debug + "Charger Interrupt flags: 00000201\r\n");
    ASSERT_NE(header, std::string::npos) << board.log_uart.text;
    const size_t vbus = board.log_uart.text.find(debug + "\tVbus present\r\n", header);
    const size_t vbat = board.log_uart.text.find(debug + "\tVbat present\r\n", header);
    EXPECT_NE(vbus, std::string::npos);
    EXPECT_NE(vbat, std::string::npos);
    EXPECT_LT(vbus, vbat);
    EXPECT_EQ(count(board, "Charger Interrupt flags"), 1u);
    EXPECT_EQ(count(board, "[D][Power] \033[0m\t"), 2u);
}

TEST(PowerService, AChargerThatStopsAnsweringNeitherStopsTheDeviceNorTheLog) {
    sim::Board board;
    board.charger.stop_answering_after(40);  // a few updates in
    boot_for(board, 6000);
    EXPECT_TRUE(has(board, "Charger is ready"));
    EXPECT_TRUE(has(board, "[E][Power] \033[0mCharger read failed (1 in a row), update skipped"));
    EXPECT_TRUE(has(board, "Charger read failed (3 in a row)"));
    EXPECT_FALSE(has(board, "[CRASH]"));
    // An absent charger from the start is logged once and each update is skipped.
    sim::Board absent;
    absent.charger.set_answering(false);
    boot_for(absent, 2500);
    EXPECT_TRUE(has(absent, "[E][Power] \033[0mCharger is absent"));
    EXPECT_TRUE(has(absent, "Battery is not present"));
    EXPECT_TRUE(has(absent, "Charger read failed (2 in a row)"));
}

// ---- USB Power Delivery ----------------------------------------------------------------------

struct PdCase {
    const char* what;
    PdSourceModel::Scenario source;
    uint8_t line;
    uint32_t final_mv;      // the source's VBUS at the end
    uint32_t input_limit;   // the charger's input current limit at the end
    std::vector<const char*> lines;
    std::vector<const char*> absent;
};

std::vector<PdCase> pd_cases() {
    using Policy = PdSourceModel::Policy;
    const std::vector<uint32_t> multi = {fixed_pdo(5000, 3000), fixed_pdo(9000, 2000), fixed_pdo(15000, 3000)};
    return {
        {"5 V only", {{fixed_pdo(5000, 3000)}, 2, 3, Policy::Accept}, 1, 5000, 3000,
         {"USB PD Mode: 5.000V 3.000A", "PD Capabilities: 1 (default 3.000A)", "[1] fixed 5.000V 3.000A"},
         {"Request fixed cap 2"}},
        {"5, 9 and 15 V", {multi, 2, 3, Policy::Accept}, 1, 9000, 2000,
         {"USB PD Mode: 5.000V 3.000A", "Request fixed cap 2", "USB PD Mode: 9.000V 2.000A", "[3] fixed 15.000V 3.000A"},
         {"HRST"}},
        {"cable flipped", {multi, 2, 3, Policy::Accept}, 2, 9000, 2000, {"USB PD Mode: 9.000V 2.000A"}, {"HRST"}},
        {"PD 2.0 source", {multi, 1, 2, Policy::Accept}, 1, 9000, 2000, {"USB PD Mode: 9.000V 2.000A"}, {"HRST"}},
        {"PPS only above 5 V", {{fixed_pdo(5000, 3000), pps_pdo(3300, 11000, 2000)}, 2, 3, Policy::Accept}, 1, 9000, 2000,
         {"Request PPS cap 2", "[2] PPS 3.300-11.000V 2.000A", "USB PD Mode: 9.000V 2.000A"}, {"HRST", "PPS timeout"}},
        // Reject and Wait answer our request: neither is refused, the 5 V contract stays.
        {"rejects", {multi, 2, 2, Policy::Reject}, 1, 5000, 3000, {"USB PD Mode: 5.000V 3.000A", "Request rejected, contract kept"},
         {"Unsupported control msg", "USB PD Mode: 9.000V"}},
        {"waits", {multi, 2, 2, Policy::Wait, 3}, 1, 9000, 2000, {"USB PD Mode: 5.000V 3.000A", "USB PD Mode: 9.000V 2.000A"},
         {"Unsupported control msg"}},
        {"answers requests with hard resets", {multi, 2, 2, Policy::HardReset}, 1, 5000, 1500,
         {"HRST", "Fallback to passive mode", "USB PD Mode: 5.000V 1.500A"}, {"USB PD Mode: 9.000V"}},
        {"Type-C only", {{}, 2, 1, Policy::Accept}, 1, 5000, 500, {"USB PD Mode: 5.000V 0.500A"},
         {"PD Capabilities: 1"}},
    };
}

TEST(PowerUsbPd, SourceScenariosEndInTheirContract) {
    for (const PdCase& c : pd_cases()) {
        SCOPED_TRACE(c.what);
        sim::Board board;
        board.pd_source.attach(c.line, c.source);
        boot_for(board, 40'000);  // long enough for a PPS contract to need two keep-alives
        EXPECT_EQ(board.pd_source.vbus_mv(), c.final_mv);
        EXPECT_EQ(board.charger.input_current_limit_ma(), c.input_limit);
        EXPECT_EQ(board.ucpd1.selected_line(), c.line);
        for (const char* line : c.lines) EXPECT_TRUE(has(board, line)) << line << "\n" << board.log_uart.text;
        for (const char* line : c.absent) EXPECT_FALSE(has(board, line)) << line;
        EXPECT_FALSE(has(board, "[CRASH]"));
        EXPECT_EQ(count(board, "Initializing USB PD"), 1u);
        EXPECT_EQ(board.pd_source.refusals(), 0u);
    }
}

// A source busy for a while answers Wait: the sink asks again after tSinkRequest (100 ms), each
// time, until the source accepts; one that rejects leaves the sink in its contract, asking no more.
TEST(PowerUsbPd, WaitAndRejectAnswerTheRequestAsASinkMust) {
    const std::vector<uint32_t> pdos = {fixed_pdo(5000, 3000), fixed_pdo(9000, 2000)};
    sim::Board waits;
    waits.pd_source.attach(1, {pdos, 2, 3, PdSourceModel::Policy::Wait, 4});
    boot_for(waits, 5000);
    EXPECT_EQ(waits.pd_source.vbus_mv(), 9000u);
    EXPECT_EQ(waits.charger.input_current_limit_ma(), 2000u);
    const std::vector<uint64_t>& at = waits.pd_source.request_times();
    ASSERT_EQ(at.size(), 6u);  // 5 V, then 9 V four times with Wait and once more
    for (size_t i = 2; i < at.size(); ++i) {
        const uint64_t gap = at[i] - at[i - 1];
        EXPECT_GE(gap, 100 * sim::kCyclesPerMs) << i;
        EXPECT_LT(gap, 120 * sim::kCyclesPerMs) << i;  // the source's answer takes 5 ms
    }
    EXPECT_EQ(waits.pd_source.refusals(), 0u);

    // 9 V rejected, fixed or programmable: the fixed 5 V contract stays, without keep-alives.
    for (const uint32_t above : {fixed_pdo(9000, 2000), pps_pdo(3300, 11000, 2000)}) {
        SCOPED_TRACE(above);
        sim::Board rejects;
        // PD 2.0: a refusal of ours would be a Reject too, and counted.
        rejects.pd_source.attach(1, {{fixed_pdo(5000, 3000), above}, 1, 3, PdSourceModel::Policy::Reject});
        boot_for(rejects, 25'000);
        EXPECT_EQ(rejects.pd_source.vbus_mv(), 5000u);
        EXPECT_EQ(rejects.charger.input_current_limit_ma(), 3000u);  // the 5 V contract's
        EXPECT_EQ(rejects.pd_source.requests(), 2u);
        EXPECT_EQ(rejects.pd_source.refusals(), 0u);
        EXPECT_EQ(rejects.pd_source.hard_resets_sent(), 0u);
        EXPECT_EQ(count(rejects, "PD Capabilities: 2"), 1u);  // one contract, never a second one
    }
}

TEST(PowerUsbPd, PpsContractIsKeptAliveAndAbandonedContractsTimeOut) {
    const std::vector<uint32_t> pdos = {fixed_pdo(5000, 3000), pps_pdo(3300, 11000, 2000)};
    sim::Board board;
    board.pd_source.attach(1, {pdos, 2, 3, PdSourceModel::Policy::Accept});
    boot_for(board, 40'000);
    // 5 V, then the PPS contract at 9 V renewed every 10 s: no timeout, one contract each.
    EXPECT_EQ(board.pd_source.hard_resets_sent(), 0u);
    EXPECT_GE(board.pd_source.requests(), 5u);
    std::vector<std::string> contracts;
    for (const auto& h : board.pd_source.history()) {
        if (h.event == "contract") contracts.push_back(std::to_string(h.millivolts) + (h.pps ? " pps" : " fixed"));
    }
    EXPECT_EQ(contracts, (std::vector<std::string>{"5000 fixed", "9000 pps"}));

    // The first keep-alive lost on the line (the sink's 8th transmission): the source hears
    // nothing for 15 s, times the supply out and starts over with a hard reset.
    sim::Board lossy;
    lossy.pd_source.attach(1, {pdos, 2, 3, PdSourceModel::Policy::Accept});
    lossy.ucpd1.discard_transmission(8);
    boot_for(lossy, 20'000);
    EXPECT_EQ(lossy.pd_source.hard_resets_sent(), 1u);
    bool timed_out = false;
    for (const auto& h : lossy.pd_source.history()) timed_out = timed_out || h.event == "PPS timeout";
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(has(lossy, "[W][UsbPD] \033[0mHRST"));
    EXPECT_EQ(lossy.pd_source.vbus_mv(), 9000u);  // and the contract is made again
}

TEST(PowerUsbPd, DetachAndSinkCapabilities) {
    const std::vector<uint32_t> pdos = {fixed_pdo(5000, 3000), fixed_pdo(9000, 3000)};
    sim::Board board;
    board.pd_source.attach(1, {pdos, 2, 3, PdSourceModel::Policy::Accept});
    prepare_debug_boot(board);
    // Mid-contract: the source asks for the sink's capabilities, then the cable goes.
    board.run(
        [&board] {
            board.schedule_at(6'000 * sim::kCyclesPerMs, [&board] { board.pd_source.request_sink_caps(); });
            board.schedule_at(8'000 * sim::kCyclesPerMs, [&board] { board.pd_source.detach(); });
            sim::board_boot_image();
        },
        10'000 * sim::kCyclesPerMs);
    EXPECT_EQ(board.pd_source.sink_caps(), (std::vector<uint32_t>{0x0401912Cu, 0x0402D12Cu}));
    EXPECT_TRUE(has(board, "USB PD Mode: 9.000V 3.000A"));
    EXPECT_TRUE(has(board, "CC change line:0 level:0"));
    const size_t detach_at = board.log_uart.text.find("CC change line:0");
    EXPECT_NE(board.log_uart.text.find("USB PD Mode: 5.000V 0.500A", detach_at), std::string::npos);
    EXPECT_EQ(board.charger.input_current_limit_ma(), 500u);
    EXPECT_FALSE(board.charger.input().present);
}

TEST(PowerUsbPd, SoftResetAndASourceThatFallsSilent) {
    const std::vector<uint32_t> pdos = {fixed_pdo(5000, 3000), fixed_pdo(9000, 3000)};
    sim::Board board;
    board.pd_source.attach(1, {pdos, 2, 3, PdSourceModel::Policy::Accept});
    prepare_debug_boot(board);
    // In its 9 V contract the source sends a Soft_Reset, which this sink refuses; the source
    // hard-resets and the contract is made again. Then the source stops answering altogether.
    const sim::RunResult r = board.run(
        [&board] {
            board.schedule_at(5'000 * sim::kCyclesPerMs, [&board] { board.pd_source.send_soft_reset(); });
            board.schedule_at(9'000 * sim::kCyclesPerMs, [&board] { board.pd_source.set_answering(false); });
            sim::board_boot_image();
        },
        14'000 * sim::kCyclesPerMs);
    EXPECT_EQ(r.outcome, sim::Outcome::TimeLimit) << r.message;
    EXPECT_TRUE(has(board, "Unsupported control msg 13"));
    std::vector<std::string> events;
    for (const auto& h : board.pd_source.history()) events.push_back(h.event + " " + std::to_string(h.millivolts));
    const std::vector<std::string> expected = {"attach 5000",           "hard reset from the sink 5000", "recovered 5000",
                                               "contract 5000",         "contract 9000",                 "soft reset not accepted 9000",
                                               "hard reset 9000",       "recovered 5000",                "contract 5000",
                                               "contract 9000"};
    EXPECT_EQ(events, expected);
    // Silent from 9 s on: nothing more happens, and the sink is none the worse.
    EXPECT_EQ(board.pd_source.vbus_mv(), 9000u);
    EXPECT_EQ(count(board, "USB PD Mode: 9.000V 3.000A"), 2u);
    EXPECT_FALSE(has(board, "[CRASH]"));
}

TEST(PowerUsbPd, AMessageShorterThanItsHeaderIsAReceiveError) {
    const std::vector<uint32_t> pdos = {fixed_pdo(5000, 3000), fixed_pdo(9000, 3000)};
    sim::Board board;
    board.pd_source.attach(1, {pdos, 2, 3, PdSourceModel::Policy::Accept});
    prepare_debug_boot(board);
    static uint32_t requests_before;
    // In the 9 V contract: Source_Capabilities whose header claims three objects, one present.
    const sim::RunResult r = board.run(
        [&board] {
            board.schedule_at(5'000 * sim::kCyclesPerMs, [&board] {
                requests_before = board.pd_source.requests();
                const uint32_t five = fixed_pdo(5000, 100);
                board.ucpd1.send_to_device(1, {0xA1, 0x31, uint8_t(five), uint8_t(five >> 8), uint8_t(five >> 16), uint8_t(five >> 24)});
            });
            sim::board_boot_image();
        },
        7'000 * sim::kCyclesPerMs);
    EXPECT_EQ(r.outcome, sim::Outcome::TimeLimit) << r.message;
    EXPECT_TRUE(has(board, "[W][UsbPD] \033[0mRx error"));
    // Nothing parsed from it: no new request, the contract and its input limit as they were.
    EXPECT_EQ(board.pd_source.requests(), requests_before);
    EXPECT_EQ(board.pd_source.vbus_mv(), 9000u);
    EXPECT_EQ(board.charger.input_current_limit_ma(), 3000u);
    EXPECT_EQ(count(board, "PD Capabilities: 2"), 2u);
}

// UCPD1 counts its bit times from HSI16, its only kernel clock: the boot's clock set-up starts
// it, and a sink started without it is refused by the model.
TEST(PowerUsbPd, TheSinkNeedsItsKernelClock) {
    Runtime rt;
    rt.simulation.pd_source.attach(1, {{fixed_pdo(5000, 3000)}, 2, 3, PdSourceModel::Policy::Accept});
    rt.simulation.charger.set_input(sim::Bq25798Model::Input{true});
    rt.simulation.expect_model_error(true);
    const sim::RunResult r = rt.run(
        [] {
            RCC->CR = RCC->CR & ~RCC_CR_HSION;
            KoraThread* thread = kora_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
            kora_thread_start(thread);
            kora_delay_ms(1000);
        },
        2'000);
    EXPECT_EQ(r.outcome, sim::Outcome::ModelError) << r.message;
    EXPECT_EQ(r.message, "UCPD1 CFGR1.UCPDEN: enabled with its kernel clock (HSI16) off");
}

TEST(PowerUsbPd, ADiscardedTransmissionDoesNotSilenceTheSink) {
    Runtime rt;
    const std::vector<uint32_t> pdos = {fixed_pdo(5000, 3000), fixed_pdo(9000, 2000)};
    rt.simulation.pd_source.attach(1, {pdos, 2, 3, PdSourceModel::Policy::Accept});
    rt.simulation.charger.set_input(sim::Bq25798Model::Input{true});
    // The sink's transmissions: GoodCRC (capabilities), request 5 V, GoodCRC (Accept), GoodCRC
    // (PS_RDY), request 9 V: the PHY discards that one, and the source, in its 5 V contract,
    // says nothing more. Asked again, the sink must be able to send.
    rt.simulation.ucpd1.discard_transmission(5);
    static uint32_t vbus_before_asking;
    const sim::RunResult r = rt.run(
        [] {
            KoraThread* thread = kora_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
            kora_thread_start(thread);
            auto* power = static_cast<Power*>(kora_record_open("power"));
            kora_delay_ms(4000);
            vbus_before_asking = sim::testing::current_runtime().simulation.pd_source.vbus_mv();
            int32_t millivolts = 9000;
            PowerMessage message{};
            message.type = PowerMessageTypePdRequest;
            message.param_int = &millivolts;
            power_send_and_wait(power, &message);
            kora_delay_ms(1000);
            kora_record_close("power");
        },
        10'000);
    EXPECT_EQ(r.outcome, sim::Outcome::TimeLimit) << r.message;  // the power service runs on
    EXPECT_EQ(rt.simulation.ucpd1.messages_discarded(), 1u);
    EXPECT_EQ(vbus_before_asking, 5000u);
    EXPECT_EQ(rt.simulation.pd_source.vbus_mv(), 9000u) << rt.log();
}

// The power thread takes from two queues of its own, the requests and the PD sink's events: it
// may never wait for room in either, since nobody else would make it. Each case fills one of
// them while the power thread is about to post to it, from the thread's own log line.
namespace queues {

std::atomic<int> clients_started, clients_done;
bool answered;

// Runs `action` once, on the logging thread, when `text` has been logged.
void on_log_line(const char* text, void (*action)()) {
    static const char* wanted;
    static void (*run)();
    static bool done;
    static std::string seen;
    wanted = text;
    run = action;
    done = false;
    seen.clear();
    kora_log_add_handler({[](const uint8_t* data, size_t size, void*) {
                              if (done) return;
                              seen.append(reinterpret_cast<const char*>(data), size);
                              if (seen.find(wanted) == std::string::npos) return;
                              done = true;
                              run();
                          },
                          nullptr});
}

int32_t client(void*) {
    auto* power = static_cast<Power*>(kora_record_open("power"));
    PowerInfo info;
    PowerMessage message{};
    message.type = PowerMessageTypeGetInfo;
    message.power_info = &info;
    power_send_and_wait(power, &message);
    kora_record_close("power");
    ++clients_done;
    return 0;
}

// Right before the sink starts (and reports the CC line), requests from threads above the power
// thread's priority: four fill its request queue, a fifth waits for room.
void fill_the_request_queue() {
    on_log_line("Initializing USB PD", [] {
        clients_started = 5;
        for (int i = 0; i < clients_started; ++i) {
            KoraThread* thread = kora_thread_alloc_ex("Client", 1024, client, nullptr);
            kora_thread_set_priority(thread, KoraThreadPriorityHigh);
            kora_thread_start(thread);
        }
    });
}

// While the power thread logs the 5 V contract's capabilities, before it asks for 9 V, the port
// brings more messages than the sink's queue holds (ones the sink ignores: a sink's header).
void fill_the_sinks_queue() {
    on_log_line("[2] fixed 9.000V 2.000A", [] {
        for (int i = 0; i < 24; ++i) sim::testing::current_runtime().simulation.ucpd1.send_to_device(1, {0x83, 0x00});
        kora_delay_ms(30);
    });
}

}  // namespace queues

TEST(PowerUsbPd, ThePowerThreadNeverWaitsForRoomInItsOwnQueues) {
    struct Case {
        const char* what;
        void (*setup)();
    };
    const Case cases[] = {
        {"the request queue full when the sink reports", queues::fill_the_request_queue},
        {"the sink's queue full when the service asks for 9 V", queues::fill_the_sinks_queue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Runtime rt;
        rt.simulation.pd_source.attach(1, {{fixed_pdo(5000, 3000), fixed_pdo(9000, 2000)}, 2, 3, PdSourceModel::Policy::Accept});
        rt.simulation.charger.set_input(sim::Bq25798Model::Input{true});
        queues::clients_started = 0;
        queues::clients_done = 0;
        queues::answered = false;
        static void (*setup)();
        setup = c.setup;
        const sim::RunResult r = rt.run(
            [] {
                KoraThread* thread = kora_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
                kora_thread_start(thread);
                auto* power = static_cast<Power*>(kora_record_open("power"));
                setup();
                kora_delay_ms(3000);  // PD starts at the first update, a second in
                queues::answered = power_is_battery_ready(power);
                kora_record_close("power");
            },
            5'000);
        EXPECT_EQ(r.outcome, sim::Outcome::TimeLimit) << r.message;
        EXPECT_TRUE(queues::answered);  // the service still serves requests
        EXPECT_EQ(rt.simulation.pd_source.vbus_mv(), 9000u);
        EXPECT_EQ(rt.simulation.charger.input_current_limit_ma(), 2000u);
        EXPECT_EQ(queues::clients_done, queues::clients_started);
    }
}

TEST(PowerUsbPd, ACablePulledAsTheSinkStartsDoesNotHangThePowerThread) {
    Runtime rt;
    rt.simulation.pd_source.attach(1, {{fixed_pdo(5000, 3000), fixed_pdo(9000, 2000)}, 2, 3, PdSourceModel::Policy::Accept});
    rt.simulation.charger.set_input(sim::Bq25798Model::Input{true});
    static bool answered;
    answered = false;
    const sim::RunResult r = rt.run(
        [] {
            KoraThread* thread = kora_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
            kora_thread_start(thread);
            auto* power = static_cast<Power*>(kora_record_open("power"));
            // The charger saw the input; the cable goes as the sink switches its CC lines on, so
            // neither line ever shows a voltage state to it.
            queues::on_log_line("Initializing USB PD", [] { sim::testing::current_runtime().simulation.pd_source.detach(); });
            kora_delay_ms(2000);
            answered = power_is_battery_ready(power);
            // Plugged in again: the CC lines' polling finds it and the contracts follow.
            sim::testing::current_runtime().simulation.pd_source.attach(
                1, {{fixed_pdo(5000, 3000), fixed_pdo(9000, 2000)}, 2, 3, PdSourceModel::Policy::Accept});
            kora_delay_ms(3000);
            kora_record_close("power");
        },
        6'000);
    EXPECT_EQ(r.outcome, sim::Outcome::TimeLimit) << r.message;
    EXPECT_TRUE(answered);
    EXPECT_NE(rt.log().find("[W][UsbPD] \033[0mNo Type-C event at start"), std::string::npos) << rt.log();
    EXPECT_EQ(rt.simulation.pd_source.vbus_mv(), 9000u);
    EXPECT_EQ(rt.simulation.charger.input_current_limit_ma(), 2000u);
}

}  // namespace

namespace {

// The service on its own thread beside the Test thread, which reads it through its messages and
// listens to its events while the scenario changes the battery.
TEST(PowerService, EventsAndInfoFollowTheBattery) {
    Runtime rt;
    sim::Bq25798Model::Battery battery;
    battery.millivolts = 3700;
    battery.load_milliamps = 300;
    rt.simulation.charger.set_battery(battery);
    static std::vector<int> events;
    static PowerInfo after_first, after_second;
    static bool ready;
    events.clear();
    const sim::RunResult r = rt.run(
        [] {
            sim::Board& board = sim::testing::current_runtime().simulation;
            KoraThread* thread = kora_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
            kora_thread_start(thread);
            auto* power = static_cast<Power*>(kora_record_open("power"));
            ready = power_is_battery_ready(power);
            kora_pubsub_subscribe(
                power_get_pubsub(power), [](const void* event, void*) { events.push_back(static_cast<const PowerEvent*>(event)->type); },
                nullptr);
            auto info = [power](PowerInfo* into) {
                PowerMessage message{};
                message.type = PowerMessageTypeGetInfo;
                message.power_info = into;
                power_send_and_wait(power, &message);
            };
            kora_delay_ms(1100);  // the first update: the raw voltage
            info(&after_first);
            sim::Bq25798Model::Battery lower = board.charger.battery();
            lower.millivolts = 3600;
            board.charger.set_battery(lower);
            kora_delay_ms(1000);  // 10 % of the way to 3.6 V
            info(&after_second);
            // Down to 3.15 V and held: the filter walks there, Normal -> Low on the way; then a
            // charger that starts charging forces Normal at the next update.
            lower.millivolts = 3150;
            board.charger.set_battery(lower);
            kora_delay_ms(30'000);
            sim::Bq25798Model::Input input;
            input.present = true;
            board.charger.set_input(input);
            kora_delay_ms(1500);
            kora_record_close("power");
        },
        60'000);
    EXPECT_EQ(r.outcome, sim::Outcome::TimeLimit) << r.message;
    EXPECT_TRUE(ready);
    EXPECT_FLOAT_EQ(after_first.voltage_battery, 3700.0f);
    EXPECT_EQ(after_first.charge, 49);  // 3.7 V discharging at 300 mA
    EXPECT_EQ(after_first.current_battery, -300);
    EXPECT_FALSE(after_first.is_charging);
    EXPECT_EQ(after_first.charge_ilim_battery, 1500u);
    EXPECT_EQ(after_first.charger_read_failures, 0u);
    EXPECT_FLOAT_EQ(after_second.voltage_battery, 3690.0f);
    // Events: charge updates as the voltage falls, NormalStop/LowStart once below 3.3 V (never
    // Critical: the filtered voltage stays above 3.1 V), then charging: LowStop/NormalStart.
    auto index_of = [](int type, size_t from = 0) {
        for (size_t i = from; i < events.size(); ++i) {
            if (events[i] == type) return int(i);
        }
        return -1;
    };
    const int normal_stop = index_of(PowerEventBatteryNormalStop);
    ASSERT_GE(normal_stop, 0);
    EXPECT_EQ(index_of(PowerEventBatteryLowStart), normal_stop + 1);
    EXPECT_EQ(index_of(PowerEventBatteryCriticalStart), -1);
    const int charging = index_of(PowerEventChargingStateUpdate);
    ASSERT_GT(charging, normal_stop);
    const int low_stop = index_of(PowerEventBatteryLowStop, size_t(charging));
    ASSERT_GT(low_stop, charging);
    EXPECT_EQ(index_of(PowerEventBatteryNormalStart, size_t(low_stop)), low_stop + 1);
    EXPECT_GE(index_of(PowerEventChargeAmountUpdate), 0);
}

}  // namespace
