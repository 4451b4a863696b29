// Storage service speed: requests per host second, and read throughput in 64 KiB reads.
#include <benchmark/benchmark.h>

#include "kora/core/record.h"
#include "board/board.h"
#include "services/storage/storage.h"
#include "testing/card.h"
#include "testing/runtime.h"

namespace {

constexpr int kRequests = 20'000;
constexpr size_t kFileBytes = 64u << 20;
constexpr size_t kChunk = 64u << 10;

sim::testing::TempCard* g_card;

void run_with_storage(void (*body)(Storage*)) {
    static void (*current)(Storage*);
    current = body;
    sim::testing::Runtime rt;
    rt.with_storage = true;
    rt.simulation.sd_card.insert(g_card->folder());
    rt.run([] { current(static_cast<Storage*>(kora_record_open("storage"))); });
}

void BM_StorageRequests(benchmark::State& state) {
    sim::testing::TempCard card;
    card.write(card.ext("file.txt"), "x");
    g_card = &card;
    for (auto _ : state) {
        run_with_storage([](Storage* storage) {
            for (int i = 0; i < kRequests; ++i) storage_common_stat(storage, "/ext/file.txt", nullptr);
        });
    }
    state.counters["requests/s"] = benchmark::Counter(double(state.iterations()) * kRequests, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StorageRequests)->Unit(benchmark::kMillisecond);

void BM_StorageRead64KiB(benchmark::State& state) {
    sim::testing::TempCard card;
    card.write(card.ext("large.bin"), std::string(kFileBytes, 'L'));
    g_card = &card;
    for (auto _ : state) {
        run_with_storage([](Storage* storage) {
            File* file = storage_file_alloc(storage);
            storage_file_open(file, "/ext/large.bin", FSAM_READ, FSOM_OPEN_EXISTING);
            static uint8_t buffer[kChunk];
            while (storage_file_read(file, buffer, kChunk) == kChunk) {
            }
            storage_file_free(file);
        });
    }
    state.counters["MB/s"] = benchmark::Counter(double(state.iterations()) * double(kFileBytes) / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StorageRead64KiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
