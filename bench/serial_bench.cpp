// A peer sends a stream at 921600 baud into USART2, where the driver's receive interrupt and a
// callback draining the FIFO take every byte: host cost per simulated byte and how many
// device seconds pass per host second at that rate. And the boot log's cost on USART6.
#include <benchmark/benchmark.h>

#include "bench_clock.h"
#include "board/board.h"
#include "kora/core/kernel.h"
#include "kora_hal/kora_hal_serial.h"
#include "testing/runtime.h"

namespace {

constexpr uint32_t kBytes = 200'000;
constexpr double kRate = 921600;

KoraHalSerialHandle g_port{KoraHalSerialIdUsart2, false};
uint32_t g_received;

void drain(KoraHalSerialHandle* handle, KoraHalSerialRxEvent, void*) {
    while (kora_hal_serial_rx_available(handle)) {
        (void)kora_hal_serial_rx(handle);
        g_received++;
    }
}

void BM_UartReceive921600(benchmark::State& state) {
    double device_s = 0, host_s = 0;
    uint64_t interrupts = 0;
    for (auto _ : state) {
        sim::testing::Runtime rt;
        g_port = {KoraHalSerialIdUsart2, false};
        g_received = 0;
        const double t0 = host_cpu_ms();
        const auto r = rt.run([] {
            kora_hal_serial_init(&g_port, uint32_t(kRate));
            kora_hal_serial_set_callback(&g_port, nullptr, drain, nullptr);
            kora_hal_serial_async_rx_start(&g_port, true);
            sim::UsartModel& port = sim::Board::current().usart2;
            for (uint32_t i = 0; i < kBytes; ++i) port.send(uint8_t(i), kRate);
            // Waits in ticks for the stream to end: 10 bits a byte.
            kora_delay_ms(uint32_t(double(kBytes) * 10 / kRate * 1000) + 2);
        });
        host_s += (host_cpu_ms() - t0) / 1000;
        device_s += r.device_ms() / 1000;
        interrupts += r.interrupts_taken;
        if (g_received != kBytes) state.SkipWithError("bytes were lost");
    }
    const double runs = double(state.iterations());
    state.counters["host_ns_per_byte"] = host_s / runs / kBytes * 1e9;
    state.counters["device_s_per_host_s"] = device_s / host_s;
    state.counters["interrupts_per_byte"] = double(interrupts) / runs / kBytes;
}
BENCHMARK(BM_UartReceive921600)->Unit(benchmark::kMillisecond)->Iterations(3);

// The image's boot to its dead end with no card: the log's line time on USART6 included.
void BM_BootLogOnUsart6(benchmark::State& state) {
    double device_ms = 0, log_bytes = 0;
    for (auto _ : state) {
        sim::Board s;
        const auto r = s.run(sim::board_boot_image, 2000 * sim::kCyclesPerMs);
        device_ms = r.device_ms();
        log_bytes = double(s.log_uart.text.size());
    }
    state.counters["device_ms"] = device_ms;
    state.counters["log_bytes"] = log_bytes;
    state.counters["log_line_ms"] = log_bytes * 10 / 230400 * 1000;
}
BENCHMARK(BM_BootLogOnUsart6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
