// The reference update: a 1 MiB firmware package installed on the simulated device, end to end
// (boot, manifest, CRC walk, flash write, compare, reset). Reports device time, host CPU time and
// their ratio, and for each firmware stage its device time against the physical limit of what
// it moves: flash erase and burst programming at the part's timings, card blocks at the card
// bus rate, and the debug line's bytes at its baud rate.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "board/board.h"
#include "dfuse.h"
#include "kora/core/memmgr_heap.h"
#include "tarball.h"
#include "testing/card.h"
#include "toolbox/crc32_calc.h"

namespace {

constexpr size_t kFirmwareBytes = 1024 * 1024;
constexpr uint64_t kLogBaud = 230400;  // the debug line, 10 bits a byte

std::string firmware() {
    std::string bytes(kFirmwareBytes, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 24);
    return bytes;
}

// A package with a 1 MiB firmware on a fresh card.
void install(const sim::testing::TempCard& card, const std::string& dfu) {
    const std::string stage = "updater stage";
    const uint32_t stage_crc = crc32_calc_buffer(0, stage.data(), stage.size());
    card.write(card.ext("update/ref/stage.bin"), stage);
    card.write(card.ext("update/ref/fw.dfu"), dfu);
    card.write(card.ext("update/ref/update.json"),
               "{\"version\": 1, \"target\": " + std::to_string(TORVANE_HW_TARGET) +
                   ", \"updater_stage\": \"stage.bin\", \"updater_stage_crc32\": " + std::to_string(stage_crc) +
                   ", \"updater_dfu\": \"fw.dfu\"}");
    card.write(card.ext(".sys_update.txt"), "/ext/update/ref/update.json");
}

// Device time and debug-line bytes of each stage, from the log as it leaves the device.
struct StageClock {
    sim::Board* board;
    uint64_t stage_start[16] = {};
    uint64_t stage_end[16] = {};
    uint64_t log_bytes[16] = {};
    int stage = 0;
    std::string line;

    void feed(const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            log_bytes[stage] += 1;
            line.push_back(data[i]);
            if (data[i] != '\n') continue;
            const size_t at = line.find("[UpdWorker] \033[0mStage ");
            if (at != std::string::npos) {
                const int next = std::atoi(line.c_str() + at + 22);
                if (next != stage && next > 0 && next < 16) {
                    stage_end[stage] = board->now();
                    stage = next;
                    stage_start[stage] = board->now();
                }
            }
            line.clear();
        }
    }
    double device_ms(int s) const { return double(stage_end[s] - stage_start[s]) / double(sim::kCyclesPerMs); }
};

double cycles_ms(uint64_t cycles) { return double(cycles) / double(sim::kCyclesPerMs); }
double log_ms(uint64_t bytes) { return double(bytes) * 10.0 * 1000.0 / double(kLogBaud); }

void BM_ReferenceUpdate1MiB(benchmark::State& state) {
    const bool cpu_cost = state.range(0) != 0;
    const std::string fw = firmware();
    const std::string dfu = dfuse::build({{0x08000000, fw}});
    double device_ms = 0, host_ms = 0;
    StageClock clock;
    for (auto _ : state) {
        state.PauseTiming();
        sim::testing::TempCard card;
        install(card, dfu);
        sim::Board board;
        board.sd_card.insert(card.folder());
        if (cpu_cost) {
            board.set_work_costs({std::begin(sim::kDeviceWorkCyclesPerByte), std::end(sim::kDeviceWorkCyclesPerByte)});
        }
        clock = StageClock{&board};
        board.log_uart.listener = [&clock](const char* data, size_t size) { clock.feed(data, size); };
        state.ResumeTiming();
        const double host_start = host_cpu_ms();
        const sim::RunResult r = board.run(sim::board_boot_image, 60'000 * sim::kCyclesPerMs);
        host_ms = host_cpu_ms() - host_start;
        device_ms = r.device_ms();
        if (r.outcome != sim::Outcome::Reset || board.flash.contents()[kFirmwareBytes - 1] != uint8_t(fw.back())) {
            state.SkipWithError("the reference update did not complete");
            return;
        }
    }
    // Physical limits. The file is read once per firmware stage; the card moves whole blocks.
    const uint64_t file_read = sim::SdCard::transfer_cycles(0, dfu.size(), sim::kCpuHz);
    const uint64_t pages = kFirmwareBytes / sim::FlashModel::kPageSize;
    const uint64_t bursts_per_page = sim::FlashModel::kPageSize / 128;
    const uint64_t flash = pages * (sim::FlashModel::kEraseCycles + bursts_per_page * sim::FlashModel::kBurstCycles);
    const uint64_t crc = cpu_cost ? uint64_t(dfu.size()) * sim::kDeviceWorkCyclesPerByte[0] : 0;
    const uint64_t compare = cpu_cost ? uint64_t(kFirmwareBytes) * sim::kDeviceWorkCyclesPerByte[1] : 0;
    const double limit[5] = {0, 0, cycles_ms(file_read + crc) + log_ms(clock.log_bytes[2]),
                             cycles_ms(file_read + flash) + log_ms(clock.log_bytes[3]),
                             cycles_ms(file_read + compare) + log_ms(clock.log_bytes[4])};
    state.counters["device_ms"] = device_ms;
    state.counters["host_cpu_ms"] = host_ms;
    state.counters["device_per_host"] = device_ms / host_ms;
    for (int s = 2; s <= 4; ++s) {
        const std::string name = "stage" + std::to_string(s);
        state.counters[name + "_ms"] = clock.device_ms(s);
        state.counters[name + "_limit_ms"] = limit[s];
        state.counters[name + "_vs_limit"] = clock.device_ms(s) / limit[s];
    }
}
BENCHMARK(BM_ReferenceUpdate1MiB)->Arg(0)->Arg(1)->ArgName("cpu_cost")->Unit(benchmark::kMillisecond)->Iterations(3);

// Stages 9-11: a 500-entry manifest of old resources removed, then a 4 MiB / 500-file archive
// unpacked into /ext.
void BM_ResourceUpdate4MiB(benchmark::State& state) {
    std::vector<tarball::Member> old_set = {{"old/", '5', "", ""}}, new_set = {{"res/", '5', "", ""}};
    for (int i = 0; i < 499; ++i) old_set.push_back({"old/f" + std::to_string(i), '0', "old", ""});
    for (int folder = 0; folder < 25; ++folder) {
        const std::string dir = "res/d" + std::to_string(folder) + "/";
        new_set.push_back({dir, '5', "", ""});
        for (int file = 0; file < 20; ++file) new_set.push_back({dir + "f" + std::to_string(file), '0', std::string(8192, char('a' + file)), ""});
    }
    std::vector<tarball::Member> archive = new_set;
    archive.push_back({"Manifest", '0', tarball::resource_manifest(new_set, "new", 0), ""});
    const std::string tar = tarball::build(archive);
    double host_ms = 0;
    StageClock clock;
    size_t heap_peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sim::testing::TempCard card;
        for (const auto& m : old_set) {
            if (m.type == '0') card.write(card.ext(m.name), m.data);
        }
        card.write(card.ext("Manifest"), tarball::resource_manifest(old_set, "old", 0));
        const std::string stage = "updater stage";
        card.write(card.ext("update/ref/stage.bin"), stage);
        card.write(card.ext("update/ref/res.tar"), tar);
        card.write(card.ext("update/ref/update.json"),
                   "{\"version\": 1, \"target\": " + std::to_string(TORVANE_HW_TARGET) +
                       ", \"updater_stage\": \"stage.bin\", \"updater_stage_crc32\": " +
                       std::to_string(crc32_calc_buffer(0, stage.data(), stage.size())) +
                       ", \"updater_resources\": \"res.tar\"}");
        card.write(card.ext(".sys_update.txt"), "/ext/update/ref/update.json");
        sim::Board board;
        board.sd_card.insert(card.folder());
        clock = StageClock{&board};
        board.log_uart.listener = [&clock](const char* data, size_t size) { clock.feed(data, size); };
        state.ResumeTiming();
        const double start = host_cpu_ms();
        const sim::RunResult r = board.run(sim::board_boot_image, 120'000 * sim::kCyclesPerMs);
        host_ms = host_cpu_ms() - start;
        heap_peak = memmgr_heap_region_size() - xPortGetMinimumEverFreeHeapSize();
        if (r.outcome != sim::Outcome::Reset) {
            state.SkipWithError("the resource update did not complete");
            break;
        }
    }
    state.counters["host_cpu_ms"] = host_ms;
    state.counters["heap_peak_bytes"] = double(heap_peak);
    for (int s = 9; s <= 11; ++s) state.counters["stage" + std::to_string(s) + "_ms"] = clock.device_ms(s);
}
BENCHMARK(BM_ResourceUpdate4MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
