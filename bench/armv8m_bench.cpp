// Instructions per host second of the Cortex-M33 core on a CPU-bound workload: a bitwise CRC-32
// (loads with post-increment, ALU with flags, an IT block, taken and fall-through branches).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "armv8m/armv8m.h"

namespace {

// crc(r0 = buffer, r1 = length) -> r0, ending in BKPT; assembled from:
//     movw r3, #0x8320 ; movt r3, #0xEDB8 ; mvn r2, #0
// 1:  ldrb r12, [r0], #1 ; eor r2, r2, r12 ; movs r12, #8
// 2:  lsrs r2, r2, #1 ; it cs ; eorcs r2, r3 ; subs r12, #1 ; bne 2b
//     subs r1, #1 ; bne 1b ; mvn r0, r2 ; bkpt 0
constexpr std::array<uint16_t, 23> kCrcCode = {
    0xF248, 0x3320, 0xF6CE, 0x53B8, 0xF06F, 0x0200, 0xF810, 0xCB01, 0xEA82, 0x020C, 0xF05F, 0x0C08,
    0x0852, 0xBF28, 0x405A, 0xF1BC, 0x0C01, 0xD1F9, 0x3901, 0xD1F1, 0xEA6F, 0x0002, 0xBE00};

class NoBus : public armv8m::Bus {
public:
    bool read(uint32_t, unsigned, uint32_t&) override { return false; }
    bool write(uint32_t, unsigned, uint32_t) override { return false; }
};

uint32_t reference_crc(const std::vector<uint8_t>& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
    }
    return ~crc;
}

void BM_CoreCrc32(benchmark::State& state) {
    NoBus bus;
    armv8m::Core core(bus);
    std::vector<uint8_t> flash(0x1000), ram(0x1000);
    for (size_t i = 0; i < kCrcCode.size(); ++i) {
        flash[2 * i] = uint8_t(kCrcCode[i]);
        flash[2 * i + 1] = uint8_t(kCrcCode[i] >> 8);
    }
    std::vector<uint8_t> input(1024);
    for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i * 37 + 11);
    std::copy(input.begin(), input.end(), ram.begin());
    core.map_memory(0x08000000, uint32_t(flash.size()), flash.data(), true);
    core.map_memory(0x20000000, uint32_t(ram.size()), ram.data());
    const uint32_t expected = reference_crc(input);
    uint64_t instructions = 0;
    for (auto _ : state) {
        core.r[0] = 0x20000000;
        core.r[1] = uint32_t(input.size());
        core.r[15] = 0x08000000;
        uint64_t before = core.instructions;
        armv8m::Stop stop = core.run(UINT64_MAX / 2);
        instructions += core.instructions - before;
        if (stop != armv8m::Stop::Breakpoint || core.r[0] != expected) {
            state.SkipWithError("the core computed a wrong CRC");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(instructions));
    state.counters["MIPS"] = benchmark::Counter(double(instructions) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoreCrc32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
