// The card as an image: sequential writes and reads of 8 MiB through the storage service and the
// FAT module, in device MB/s against the card bus's 25 MB/s and host time per MiB; and one update
// package installed from a card image and from a card folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_clock.h"
#include "board/board.h"
#include "services/storage/storage.h"
#include "kora/core/record.h"
#include "testing/card.h"
#include "testing/runtime.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kBytes = 8 * 1024 * 1024;
constexpr size_t kChunk = 32 * 1024;

// A fresh 128 MiB card image with its partition table, /bkp and /ext, as torvane-pack makes it.
fs::path fresh_image(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path image = dir / "card.img";
    std::ofstream(dir / "stage.bin") << "stage";
    const std::string command = std::string(TORVANE_PACK_PATH) + " --out " + (dir / "pkg").string() +
                                " --name bench --stage " + (dir / "stage.bin").string() + " --install " + image.string() +
                                " > /dev/null";
    if (std::system(command.c_str()) != 0) return {};
    return image;
}

void BM_CardImageSequential(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("card-bench-" + std::to_string(::getpid()));
    static uint64_t write_cycles, read_cycles;
    double host_ms = 0;
    for (auto _ : state) {
        const fs::path image = fresh_image(dir);
        sim::testing::Runtime rt;
        rt.with_storage = true;
        std::string error;
        if (!rt.simulation.sd_card.insert_image(image, &error)) state.SkipWithError(error.c_str());
        const double t0 = host_cpu_ms();
        rt.run([] {
            Storage* storage = static_cast<Storage*>(kora_record_open("storage"));
            File* file = storage_file_alloc(storage);
            static char chunk[kChunk];
            for (size_t i = 0; i < kChunk; ++i) chunk[i] = char(i * 7);
            uint64_t t = sim::Simulation::current()->now();
            storage_file_open(file, "/ext/big.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
            for (size_t done = 0; done < kBytes; done += kChunk) storage_file_write(file, chunk, kChunk);
            storage_file_close(file);
            write_cycles = sim::Simulation::current()->now() - t;
            t = sim::Simulation::current()->now();
            storage_file_open(file, "/ext/big.bin", FSAM_READ, FSOM_OPEN_EXISTING);
            while (storage_file_read(file, chunk, kChunk) == kChunk) {
            }
            storage_file_close(file);
            read_cycles = sim::Simulation::current()->now() - t;
            storage_file_free(file);
            kora_record_close("storage");
        });
        host_ms = host_cpu_ms() - t0;
    }
    fs::remove_all(dir);
    const double mb = double(kBytes) / 1e6;
    state.counters["write_MBps"] = mb / (double(write_cycles) / double(sim::kCpuHz));
    state.counters["read_MBps"] = mb / (double(read_cycles) / double(sim::kCpuHz));
    state.counters["bus_MBps"] = 25.0;
    state.counters["host_ms_per_MiB"] = host_ms / 16.0;  // 8 MiB written and 8 MiB read
}
BENCHMARK(BM_CardImageSequential)->Unit(benchmark::kMillisecond)->Iterations(1);

// The demonstration update (a 200 KiB firmware and a small resource set) from a card image
// (arg 1) and from a card folder (arg 0).
void BM_DemoUpdate(benchmark::State& state) {
    const bool image = state.range(0) != 0;
    const fs::path dir = fs::temp_directory_path() / ("demo-bench-" + std::to_string(::getpid()));
    double device_ms = 0, host_ms = 0;
    for (auto _ : state) {
        fs::remove_all(dir);
        fs::create_directories(dir / "res/fonts");
        std::string firmware(200 * 1024, '\0');
        for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = char(i * 2654435761u >> 24);
        std::ofstream(dir / "fw.bin", std::ios::binary) << firmware;
        std::ofstream(dir / "stage.bin") << "stage";
        std::ofstream(dir / "res/fonts/small.fnt") << std::string(12000, 'f');
        std::ofstream(dir / "res/version.txt") << "1.0.0";
        const fs::path card = dir / (image ? "card.img" : "card");
        const std::string command = std::string(TORVANE_PACK_PATH) + " --out " + (dir / "pkg").string() + " --name demo --stage " +
                                    (dir / "stage.bin").string() + " --dfu-from 0x08000000:" + (dir / "fw.bin").string() +
                                    " --resources " + (dir / "res").string() + " --install " + card.string() + " > /dev/null";
        if (std::system(command.c_str()) != 0) state.SkipWithError("torvane-pack failed");
        sim::Board board;
        std::string error;
        if (image ? !board.sd_card.insert_image(card, &error) : !board.sd_card.insert(card, &error)) state.SkipWithError(error.c_str());
        const double t0 = host_cpu_ms();
        const auto r = board.run(sim::board_boot_image, 60'000 * sim::kCyclesPerMs);
        host_ms = host_cpu_ms() - t0;
        device_ms = r.device_ms();
        if (r.outcome != sim::Outcome::Reset) state.SkipWithError("the update did not end in a reset");
    }
    fs::remove_all(dir);
    state.SetLabel(image ? "card image" : "card folder");
    state.counters["device_ms"] = device_ms;
    state.counters["host_cpu_ms"] = host_ms;
}
BENCHMARK(BM_DemoUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
