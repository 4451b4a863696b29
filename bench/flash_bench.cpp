// Programming 1 MiB of flash: device time (virtual) and host time.
#include <benchmark/benchmark.h>

#include <vector>

#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_flash.h"
#include "board/board.h"

namespace {

void BM_FlashProgram1MiB(benchmark::State& state) {
    static std::vector<uint8_t> page(8192);
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i * 13);
    sim::Board s;
    double device_ms = 0;
    for (auto _ : state) {
        const auto r = s.run([] {
            kora_hal_cortex_init_early();
            for (uint8_t p = 0; p < 128; ++p) kora_hal_flash_program_page(p, page.data(), 8192);
        });
        device_ms = r.device_ms();
    }
    state.counters["device_ms_per_MiB"] = device_ms;
}
BENCHMARK(BM_FlashProgram1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
