// The co-processor stage on the simulated device: a 1.5 MiB network-processor image and a 1 MiB
// application image through the SiWx917 bootloader at 921600 baud. Reports each upload's device
// time beside the link's limit (the Kermit-encoded bytes and packet framing at 92,160 bytes a
// second, plus each packet's acknowledgement), the sender's wire efficiency (file bytes per byte
// on the wire) for random, all-zero and all-0xFF images, and the host time of the whole run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench_clock.h"
#include "bench_update.h"
#include "board/board.h"
#include "testing/card.h"

namespace fs = std::filesystem;

namespace {

using bench::kermit_link_ms;

std::string image(size_t n, char kind, uint32_t seed) {
    if (kind == '0') return std::string(n, '\0');
    if (kind == 'F') return std::string(n, '\xFF');
    return bench::random_bytes(n, seed);
}

struct Run {
    double upload_ms[2] = {};  // NWP, M4: from the write stage to the install stage
    double host_ms = 0;
    double device_ms = 0;
    uint64_t device_bytes = 0;  // what the device put on USART2
    bool ok = false;
};

Run run(const std::string& nwp, const std::string& m4) {
    sim::testing::TempCard card;
    const fs::path work = card.folder().parent_path() / "work";
    fs::create_directories(work);
    std::ofstream(work / "nwp.rps", std::ios::binary) << nwp;
    std::ofstream(work / "m4.rps", std::ios::binary) << m4;
    std::ofstream(work / "stage.bin") << "stage";
    std::string command = std::string(TORVANE_PACK_PATH) + " --out " + (work / "pkg").string() + " --name co --stage " +
                          (work / "stage.bin").string() + " --install " + card.folder().string() + " > /dev/null";
    if (!nwp.empty()) command += " --sil-radio-fw " + (work / "nwp.rps").string();
    if (!m4.empty()) command += " --sil-fw " + (work / "m4.rps").string();
    if (std::system(command.c_str()) != 0) return {};

    sim::Board board;
    board.sd_card.insert(card.folder());
    uint64_t stage_at[9] = {};
    std::string line;
    board.log_uart.listener = [&](const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            line.push_back(data[i]);
            if (data[i] != '\n') continue;
            const size_t at = line.find("[UpdWorker] \033[0mStage ");
            if (at != std::string::npos) {
                const int stage = std::atoi(line.c_str() + at + 22);
                if (stage >= 5 && stage <= 8 && stage_at[stage] == 0) stage_at[stage] = board.now();
            }
            line.clear();
        }
    };
    const double t0 = host_cpu_ms();
    const auto r = board.run(sim::board_boot_image, 600'000 * sim::kCyclesPerMs);
    Run result;
    result.host_ms = host_cpu_ms() - t0;
    result.device_ms = r.device_ms();
    result.ok = r.outcome == sim::Outcome::Reset;
    result.device_bytes = board.usart2.frames_sent();
    result.upload_ms[0] = double(stage_at[6] - stage_at[5]) / double(sim::kCyclesPerMs);
    result.upload_ms[1] = double(stage_at[8] - stage_at[7]) / double(sim::kCyclesPerMs);
    return result;
}

void BM_CoprocessorImages921600(benchmark::State& state) {
    const std::string nwp = image(1536 * 1024, 'r', 1);
    const std::string m4 = image(1024 * 1024, 'r', 2);
    Run r;
    for (auto _ : state) r = run(nwp, m4);
    if (!r.ok) state.SkipWithError("the update did not complete");
    state.counters["nwp_upload_ms"] = r.upload_ms[0];
    state.counters["nwp_link_limit_ms"] = kermit_link_ms(nwp);
    state.counters["nwp_ratio"] = r.upload_ms[0] / kermit_link_ms(nwp);
    state.counters["m4_upload_ms"] = r.upload_ms[1];
    state.counters["m4_link_limit_ms"] = kermit_link_ms(m4);
    state.counters["m4_ratio"] = r.upload_ms[1] / kermit_link_ms(m4);
    state.counters["device_ms"] = r.device_ms;
    state.counters["host_cpu_ms"] = r.host_ms;
}
BENCHMARK(BM_CoprocessorImages921600)->Unit(benchmark::kMillisecond)->Iterations(1);

// File bytes per byte the device put on the wire, for a 256 KiB M4 image of each kind.
void BM_KermitWireEfficiency(benchmark::State& state) {
    const char kind = char(state.range(0));
    const std::string m4 = image(256 * 1024, kind, 3);
    Run r;
    for (auto _ : state) r = run("", m4);
    if (!r.ok) state.SkipWithError("the update did not complete");
    state.SetLabel(kind == 'r' ? "random" : kind == '0' ? "zeros" : "0xFF");
    state.counters["file_per_wire_byte"] = double(m4.size()) / double(r.device_bytes);
    state.counters["upload_ms"] = r.upload_ms[1];
}
BENCHMARK(BM_KermitWireEfficiency)->Arg('r')->Arg('0')->Arg('F')->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
