// Archives: decode speed of the compressed container (beside zlib's inflate on the same data at
// level 6, as a yardstick), and unpacking a 4 MiB / 500-file resource archive on the simulated
// device — device time, host time and the heap's peak during the unpack.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "bench_clock.h"
#include "heatshrink_decoder.h"
#include "heatshrink_encoder.h"
#include "kora/core/kernel.h"
#include "kora/core/memmgr_heap.h"
#include "kora/core/record.h"
#include "sim/simulation.h"
#include "tarball.h"
#include "testing/card.h"
#include "testing/runtime.h"
#include "toolbox/tar/tar_archive.h"

namespace {

namespace fs = std::filesystem;
const fs::path kVectors = fs::path(TORVANE_VECTORS_DIR) / "heatshrink";

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sample(int which) {
    switch (which) {
        case 0: return read(kVectors / "text.txt");
        case 1: return read(kVectors / "random.bin");
        default: return read(kVectors / "assets.tar");
    }
}
const char* sample_name(int which) { return which == 0 ? "text" : which == 1 ? "random" : "assets.tar"; }

void BM_HeatshrinkDecode(benchmark::State& state) {
    static std::string original;
    static std::vector<uint8_t> stream;
    original = sample(int(state.range(0)));
    stream = heatshrink_encode(reinterpret_cast<const uint8_t*>(original.data()), original.size(), 13, 6);
    state.SetLabel(sample_name(int(state.range(0))));
    sim::Simulation s;  // the decoder allocates from the device heap
    for (auto _ : state) {
        s.run([] {
            heatshrink_decoder* d = heatshrink_decoder_alloc(16384, 13, 6);
            std::vector<uint8_t> out(16384);
            size_t at = 0, total = 0;
            while (at < stream.size() || heatshrink_decoder_finish(d) == HSDR_FINISH_MORE) {
                size_t taken = 0;
                if (at < stream.size()) heatshrink_decoder_sink(d, stream.data() + at, stream.size() - at, &taken);
                at += taken;
                HSD_poll_res r;
                do {
                    size_t n = 0;
                    r = heatshrink_decoder_poll(d, out.data(), out.size(), &n);
                    total += n;
                } while (r == HSDR_POLL_MORE);
            }
            benchmark::DoNotOptimize(total);
            heatshrink_decoder_free(d);
        });
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(original.size()));
}
BENCHMARK(BM_HeatshrinkDecode)->DenseRange(0, 2);

void BM_ZlibInflate(benchmark::State& state) {
    const std::string original = sample(int(state.range(0)));
    std::vector<Bytef> packed(compressBound(uLong(original.size())));
    uLongf packed_size = uLongf(packed.size());
    compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(original.data()), uLong(original.size()), 6);
    std::vector<Bytef> out(original.size());
    state.SetLabel(sample_name(int(state.range(0))));
    for (auto _ : state) {
        uLongf out_size = uLongf(out.size());
        uncompress(out.data(), &out_size, packed.data(), packed_size);
        benchmark::DoNotOptimize(out_size);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(original.size()));
}
BENCHMARK(BM_ZlibInflate)->DenseRange(0, 2);

// 500 files of 8 KiB in 25 folders: 4 MiB of resources, plain or in the container (W 13, L 6).
void BM_UnpackResources4MiB(benchmark::State& state) {
    const bool compressed = state.range(0) != 0;
    std::vector<tarball::Member> members = {{"res/", '5', "", ""}};
    for (int folder = 0; folder < 25; ++folder) {
        const std::string dir = "res/d" + std::to_string(folder) + "/";
        members.push_back({dir, '5', "", ""});
        for (int file = 0; file < 20; ++file) {
            std::string data(8192, '\0');
            for (size_t i = 0; i < data.size(); ++i) data[i] = char("resource data "[(i + size_t(file)) % 14] + folder % 3);
            members.push_back({dir + "f" + std::to_string(file) + ".bin", '0', data, ""});
        }
    }
    const std::string plain = tarball::build(members);
    const std::string archive = compressed ? tarball::container(plain, 13, 6) : plain;
    static bool ok;
    static uint32_t device_ms;
    static size_t heap_peak;
    double host_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sim::testing::TempCard card;
        card.write(card.ext("res.tar"), archive);
        sim::testing::Runtime rt;
        rt.with_storage = true;
        rt.simulation.sd_card.insert(card.folder());
        static bool in_container;
        in_container = compressed;
        state.ResumeTiming();
        const double start = host_cpu_ms();
        rt.run([] {
            auto* storage = static_cast<Storage*>(kora_record_open("storage"));
            const size_t free_before = xPortGetFreeHeapSize();
            const uint32_t t0 = kora_get_tick();
            TarArchive* a = tar_archive_alloc(storage);
            ok = tar_archive_open(a, "/ext/res.tar", in_container ? TarOpenModeReadHeatshrink : TarOpenModeRead) &&
                 tar_archive_unpack_to(a, "/ext", nullptr);
            tar_archive_free(a);
            device_ms = kora_get_tick() - t0;
            heap_peak = free_before - xPortGetMinimumEverFreeHeapSize();
        });
        host_ms = host_cpu_ms() - start;
        if (!ok) {
            state.SkipWithError("the unpack failed");
            break;
        }
    }
    state.counters["archive_bytes"] = double(archive.size());
    state.counters["device_ms"] = device_ms;
    state.counters["host_cpu_ms"] = host_ms;
    state.counters["heap_peak_bytes"] = double(heap_peak);
}
BENCHMARK(BM_UnpackResources4MiB)->Arg(0)->Arg(1)->ArgName("compressed")->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
