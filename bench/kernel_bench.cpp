// Speed of the simulated device: context switches per host second, and device seconds
// simulated per host second.
#include <benchmark/benchmark.h>

#include "FreeRTOS.h"
#include "task.h"
#include "testing/scenario.h"

namespace {

using sim::testing::Scenario;

// Two tasks of equal priority hand the CPU to each other with taskYIELD.
void BM_ContextSwitches(benchmark::State& state) {
    Scenario s;
    uint64_t switches = 0;
    for (auto _ : state) {
        const auto r = s.run([&] {
            for (const char* name : {"ping", "pong"}) {
                s.spawn(name, 3, [] {
                    for (int i = 0; i < 50'000; ++i) taskYIELD();
                });
            }
        });
        switches += r.context_switches;
    }
    state.counters["switches/s"] = benchmark::Counter(double(switches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ContextSwitches)->Unit(benchmark::kMillisecond);

// A device whose only task wakes every `period` ms, run for `seconds` of device time.
void BM_DeviceSecondsPerHostSecond(benchmark::State& state) {
    const TickType_t period = TickType_t(state.range(0));
    const uint64_t seconds = uint64_t(state.range(1));
    Scenario s;
    double device_seconds = 0;
    for (auto _ : state) {
        const auto r = s.run(
            [&] {
                s.spawn("sleeper", 2, [period] {
                    for (;;) vTaskDelay(period);
                });
            },
            seconds * 1000);
        device_seconds += r.device_ms() / 1000.0;
    }
    state.counters["device_s/s"] = benchmark::Counter(device_seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeviceSecondsPerHostSecond)
    ->Args({1000, 3600})
    ->Args({10, 600})
    ->Args({1, 60})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
