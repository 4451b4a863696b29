// CRC-32 throughput: the firmware's nibble table (64 bytes) beside a 256-entry table and zlib.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <array>
#include <vector>

#include "toolbox/crc32_calc.h"

namespace {

constexpr size_t kBytes = 1 << 20;

std::vector<uint8_t> data() {
    std::vector<uint8_t> bytes(kBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + 7);
    return bytes;
}

// The classic byte-at-a-time form, for comparison only (1 KiB of table).
uint32_t crc32_table256(uint32_t crc, const uint8_t* p, size_t n) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_Crc32Nibble(benchmark::State& state) {
    const auto bytes = data();
    for (auto _ : state) benchmark::DoNotOptimize(crc32_calc_buffer(0, bytes.data(), bytes.size()));
    report(state);
}
BENCHMARK(BM_Crc32Nibble);

void BM_Crc32Table256(benchmark::State& state) {
    const auto bytes = data();
    for (auto _ : state) benchmark::DoNotOptimize(crc32_table256(0, bytes.data(), bytes.size()));
    report(state);
}
BENCHMARK(BM_Crc32Table256);

void BM_Crc32Zlib(benchmark::State& state) {
    const auto bytes = data();
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, bytes.data(), uInt(bytes.size())));
    report(state);
}
BENCHMARK(BM_Crc32Zlib);

}  // namespace

BENCHMARK_MAIN();
