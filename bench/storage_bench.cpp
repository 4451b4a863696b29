// Storage service speed: requests per host second, read throughput in 64 KiB reads, and the
// resource manifest read to its end and back (the backward walk goes through the buffered stream).
#include <benchmark/benchmark.h>

#include "kora/core/record.h"
#include "board/board.h"
#include "services/storage/storage.h"
#include "testing/card.h"
#include "testing/runtime.h"
#include "toolbox/update_lib/resources/manifest.h"

namespace {

constexpr int kRequests = 20'000;
constexpr size_t kFileBytes = 64u << 20;
constexpr size_t kChunk = 64u << 10;

// Points at a card on the running benchmark's stack, so each benchmark sets it before its first
// run_with_storage call.
sim::testing::TempCard* g_card;

// Boots a fresh runtime on each call and runs `body` on the device with the storage service up.
// The boot is therefore inside the timed loop and is spread over the work `body` does.
void run_with_storage(void (*body)(Storage*)) {
    // Static because the lambda given to rt.run captures nothing: it can name a static, but not
    // the parameter `body`.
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
    // kIsRate divides by the measured time, so two iterations report 40,000 requests over their
    // combined time.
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
            // Static keeps the 64 KiB off the stack of the device thread that runs the lambda.
            static uint8_t buffer[kChunk];
            // Stops at the first short read. 64 MiB is exactly 1024 chunks, so a complete pass
            // makes 1024 full reads and one more that finds the end.
            while (storage_file_read(file, buffer, kChunk) == kChunk) {
            }
            storage_file_free(file);
        });
    }
    // Decimal megabytes: each iteration counts as about 67.1 MB.
    state.counters["MB/s"] = benchmark::Counter(double(state.iterations()) * double(kFileBytes) / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StorageRead64KiB)->Unit(benchmark::kMillisecond);

constexpr int kManifestEntries = 2000;

void BM_ResourceManifestForwardAndBack(benchmark::State& state) {
    sim::testing::TempCard card;
    std::string manifest = "V:1\nT:1700000000\nD:res\n";
    for (int i = 0; i < kManifestEntries; ++i) {
        manifest += "F:00112233445566778899aabbccddeeff:" + std::to_string(1000 + i) + ":res/file" + std::to_string(i) + ".bin\n";
    }
    card.write(card.ext("Manifest"), manifest);
    g_card = &card;
    for (auto _ : state) {
        run_with_storage([](Storage* storage) {
            ResourceManifestReader* reader = resource_manifest_reader_alloc(storage);
            if (!resource_manifest_reader_open(reader, "/ext/Manifest")) abort();
            // Counts up on the way forward and down on the way back, so anything but zero means
            // the two walks returned different numbers of entries.
            int n = 0;
            while (resource_manifest_reader_next(reader) != nullptr) ++n;
            while (resource_manifest_reader_previous(reader) != nullptr) --n;
            if (n != 0) abort();
            resource_manifest_reader_free(reader);
        });
    }
    // The 3 stands for the V, T and D lines ahead of the files: 2 * 2003 = 4006 entries per
    // iteration.
    state.counters["entries/s"] = benchmark::Counter(double(state.iterations()) * 2 * (kManifestEntries + 3),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResourceManifestForwardAndBack)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
