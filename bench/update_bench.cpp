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
#include "bench_update.h"
#include "board/board.h"
#include "dfuse.h"
#include "kora/core/memmgr_heap.h"
#include "tarball.h"
#include "testing/card.h"
#include "toolbox/crc32_calc.h"

namespace {

constexpr size_t kFirmwareBytes = 1024 * 1024;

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

using bench::card_ms;
using bench::cycles_ms;
using bench::log_ms;
using bench::StageClock;

// Inserts `card`, hands the debug log to the stage clock and boots the image, timing the run's
// host CPU (the timer resumes here; the caller paused it for the set-up).
sim::RunResult run_timed(benchmark::State& state, sim::Board& board, const sim::testing::TempCard& card, StageClock& clock,
                         uint64_t limit_ms, double& host_ms) {
    board.sd_card.insert(card.folder());
    clock = StageClock{&board};
    board.log_uart.listener = [&clock](const char* data, size_t size) { clock.feed(data, size); };
    state.ResumeTiming();
    const double start = host_cpu_ms();
    const sim::RunResult r = board.run(sim::board_boot_image, limit_ms * sim::kCyclesPerMs);
    host_ms = host_cpu_ms() - start;
    return r;
}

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
        if (cpu_cost) {
            board.set_work_costs({std::begin(sim::kDeviceWorkCyclesPerByte), std::end(sim::kDeviceWorkCyclesPerByte)});
        }
        const sim::RunResult r = run_timed(state, board, card, clock, 60'000, host_ms);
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
// The resources an earlier update left (499 small files and their manifest) and the 4 MiB /
// 500-file set that replaces them, as a ustar archive with its manifest member.
struct ResourceSets {
    std::vector<tarball::Member> old_set = {{"old/", '5', "", ""}}, new_set = {{"res/", '5', "", ""}};
    std::string tar;
    ResourceSets() {
        for (int i = 0; i < 499; ++i) old_set.push_back({"old/f" + std::to_string(i), '0', "old", ""});
        for (int folder = 0; folder < 25; ++folder) {
            const std::string dir = "res/d" + std::to_string(folder) + "/";
            new_set.push_back({dir, '5', "", ""});
            for (int file = 0; file < 20; ++file) new_set.push_back({dir + "f" + std::to_string(file), '0', std::string(8192, char('a' + file)), ""});
        }
        std::vector<tarball::Member> archive = new_set;
        archive.push_back({"Manifest", '0', tarball::resource_manifest(new_set, "new", 0), ""});
        tar = tarball::build(archive);
    }
    std::string old_manifest() const { return tarball::resource_manifest(old_set, "old", 0); }
    void place_old(const sim::testing::TempCard& card) const {
        for (const auto& m : old_set) {
            if (m.type == '0') card.write(card.ext(m.name), m.data);
        }
        card.write(card.ext("Manifest"), old_manifest());
    }
};

void BM_ResourceUpdate4MiB(benchmark::State& state) {
    const ResourceSets sets;
    const std::string& tar = sets.tar;
    double host_ms = 0;
    StageClock clock;
    size_t heap_peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sim::testing::TempCard card;
        sets.place_old(card);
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
        const sim::RunResult r = run_timed(state, board, card, clock, 120'000, host_ms);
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

// The full reference update, boot to reset: a 1 MiB firmware, the co-processor's 1.5 MiB network
// processor and 1 MiB application images at 921600 baud, and the 4 MiB / 500-file resource set
// replacing 499 old files (the updater opens the resource archive as a plain ustar archive; the
// compressed container's unpack of the same set is archive_bench's). Reports device time, host CPU time and their ratio, and prints each stage's
// device time against the physical limit of what it moves:
//   1      the pointer, the manifest and the stage file read from the card
//   2-4    the DfuSe file read from the card per stage; flash erase and burst programming (3)
//   5, 7   the image read from the card and carried over the line in Kermit packets (encoded
//          data, framing, acknowledgements) at 921600 8E1 -- ten bits a byte on the wire
//          counted as the line's data rate, the parity bit's share aside
//   6, 8   the co-processor's install time
//   9      the new archive's headers walked before anything is removed (one card block per
//          member and the end-of-archive block) and the old manifest read twice (a pass counting
//          its entries for the progress, then the removal pass); removing a file moves no data
//   10     the old manifest read again, backwards, for its folders
//   11     the archive read from the card and every unpacked file's blocks written
// and, for every stage, the debug-line bytes it logged at 230400 baud (the log handler waits for
// room in USART6's FIFO, so the line's time is the stage's too).
void BM_FullReferenceUpdate(benchmark::State& state) {
    const std::string fw = firmware();
    const std::string dfu = dfuse::build({{0x08000000, fw}});
    const std::string nwp = bench::random_bytes(1536 * 1024, 1), m4 = bench::random_bytes(1024 * 1024, 2);
    const ResourceSets sets;
    const std::string& archive = sets.tar;
    const std::string archive_name = "res.tar";
    const std::string stage_file = "updater stage";
    const std::string manifest =
        "{\"version\": 1, \"target\": " + std::to_string(TORVANE_HW_TARGET) +
        ", \"updater_stage\": \"stage.bin\", \"updater_stage_crc32\": " +
        std::to_string(crc32_calc_buffer(0, stage_file.data(), stage_file.size())) +
        ", \"updater_dfu\": \"fw.dfu\", \"updater_sil_radio_fw\": \"nwp.rps\", \"updater_sil_fw\": \"m4.rps\""
        ", \"updater_resources\": \"" + archive_name + "\"}";
    const std::string pointer = "/ext/update/ref/update.json";
    double device_ms = 0, host_ms = 0;
    StageClock clock;
    for (auto _ : state) {
        state.PauseTiming();
        sim::testing::TempCard card;
        sets.place_old(card);
        card.write(card.ext("update/ref/stage.bin"), stage_file);
        card.write(card.ext("update/ref/fw.dfu"), dfu);
        card.write(card.ext("update/ref/nwp.rps"), nwp);
        card.write(card.ext("update/ref/m4.rps"), m4);
        card.write(card.ext("update/ref/" + archive_name), archive);
        card.write(card.ext("update/ref/update.json"), manifest);
        card.write(card.ext(".sys_update.txt"), pointer);
        sim::Board board;
        const sim::RunResult r = run_timed(state, board, card, clock, 600'000, host_ms);
        device_ms = r.device_ms();
        const auto& images = board.siwx917.images();
        const bool coprocessor_ok = images.size() == 2 && images.begin()->second.installed && images.rbegin()->second.installed;
        if (r.outcome != sim::Outcome::Reset || board.flash.contents()[kFirmwareBytes - 1] != uint8_t(fw.back()) ||
            !coprocessor_ok || !card.read(card.ext("res/d24/f19")).size()) {
            state.SkipWithError(("the full reference update did not complete: " + std::string(sim::outcome_name(r.outcome)) +
                                 " " + r.message + " " + clock.last_error).c_str());
            return;
        }
    }
    const uint64_t pages = kFirmwareBytes / sim::FlashModel::kPageSize;
    const double flash = cycles_ms(pages * (sim::FlashModel::kEraseCycles +
                                            sim::FlashModel::kPageSize / 128 * sim::FlashModel::kBurstCycles));
    double unpacked_writes = 0;
    for (const auto& m : sets.new_set) unpacked_writes += card_ms(m.data.size());
    const double physical[12] = {
        0,
        card_ms(pointer.size()) + card_ms(manifest.size()) + card_ms(stage_file.size()),
        card_ms(dfu.size()),
        card_ms(dfu.size()) + flash,
        card_ms(dfu.size()),
        card_ms(nwp.size()) + bench::kermit_link_ms(nwp),
        cycles_ms(sim::Siwx917Model::kNwpInstallCycles),
        card_ms(m4.size()) + bench::kermit_link_ms(m4),
        cycles_ms(sim::Siwx917Model::kM4InstallCycles),
        double(sets.new_set.size() + 2) * card_ms(512) + 2 * card_ms(sets.old_manifest().size()),
        card_ms(sets.old_manifest().size()),
        card_ms(archive.size()) + unpacked_writes,
    };
    std::printf("\nfull reference update: %.0f ms device time, %.1f ms host CPU, %.0fx\n", device_ms, host_ms,
                device_ms / host_ms);
    std::printf("stage  device ms   limit ms  (moved  + log)  ratio\n");
    double stages_ms = 0;
    for (int s = 1; s <= 11; ++s) {
        if (!clock.ran(s)) continue;
        const double limit = physical[s] + log_ms(clock.log_bytes[s]);
        stages_ms += clock.device_ms(s);
        std::printf("%5d %10.1f %10.1f  (%7.1f + %5.1f)  %.3f\n", s, clock.device_ms(s), limit, physical[s],
                    log_ms(clock.log_bytes[s]), clock.device_ms(s) / limit);
    }
    std::printf("boot to stage 1, and stage 12 to the reset: %.1f ms\n", device_ms - stages_ms);
    state.counters["device_ms"] = device_ms;
    state.counters["host_cpu_ms"] = host_ms;
    state.counters["device_per_host"] = device_ms / host_ms;
}
BENCHMARK(BM_FullReferenceUpdate)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
