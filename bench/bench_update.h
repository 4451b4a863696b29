// What the update benchmarks share: each stage's device time and debug-line bytes taken from the
// log as it leaves the device, and the physical limits the stages are measured against.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "board/board.h"

namespace bench {

inline constexpr uint64_t kLogBaud = 230400;        // the debug line, 10 bits a byte
inline constexpr double kLinkBytesPerSecond = 92160;  // the co-processor's line: 921600 baud, ten bits a byte

// Device time and debug-line bytes of each stage, from the updater's "Stage N, progress P" lines.
struct StageClock {
    sim::Board* board = nullptr;
    uint64_t stage_start = 0;
    uint64_t stage_cycles[16] = {};  // a stage entered more than once (a co-processor upload's
    bool entered[16] = {};           // write stage before and after its install) adds up
    uint64_t log_bytes[16] = {};
    int stage = 0;
    std::string line;
    std::string last_error;  // the last error line the device logged

    void feed(const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            log_bytes[stage] += 1;
            line.push_back(data[i]);
            if (data[i] != '\n') continue;
            if (line.find("\033[31m") != std::string::npos || line.find(" E ") != std::string::npos) last_error = line;
            const size_t at = line.find("[UpdWorker] \033[0mStage ");
            if (at != std::string::npos) {
                const int next = std::atoi(line.c_str() + at + 22);
                if (next != stage && next > 0 && next < 16) {
                    stage_cycles[stage] += board->now() - stage_start;
                    stage = next;
                    entered[stage] = true;
                    stage_start = board->now();
                }
            }
            line.clear();
        }
    }
    bool ran(int s) const { return entered[s]; }
    double device_ms(int s) const { return double(stage_cycles[s]) / double(sim::kCyclesPerMs); }
};

inline double cycles_ms(uint64_t cycles) { return double(cycles) / double(sim::kCyclesPerMs); }
inline double log_ms(uint64_t bytes) { return double(bytes) * 10.0 * 1000.0 / double(kLogBaud); }
// The card bus's time for reading or writing `bytes` from the start of a file.
inline double card_ms(uint64_t bytes) { return cycles_ms(sim::SdCard::transfer_cycles(0, bytes, sim::kCpuHz)); }

// Incompressible bytes, the same for the same seed.
inline std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(gen());
    return s;
}

// What the co-processor's line must carry for `file` in the sender's Kermit packets (as long as
// the bootloader announces): the encoded data (control characters, DEL and the quote character
// take two bytes), each packet's framing and the receiver's acknowledgement.
inline double kermit_link_ms(const std::string& file) {
    constexpr size_t kPacketFraming = 9;  // extended-length packet around its data
    constexpr size_t kAckBytes = 6;       // the receiver's empty acknowledgement
    constexpr size_t kMaxExt = 9024;      // what the bootloader announces
    const size_t chunk = (kMaxExt - 1) / 2;
    size_t wire = 0, packets = 0;
    for (size_t at = 0; at < file.size(); at += chunk, ++packets) {
        for (size_t i = at; i < file.size() && i < at + chunk; ++i) {
            const uint8_t b = uint8_t(file[i]);
            wire += ((b & 0x60) == 0 || b == 0x7F || b == '#') ? 2 : 1;
        }
    }
    wire += packets * (kPacketFraming + kAckBytes);
    return double(wire) / kLinkBytesPerSecond * 1000;
}

}  // namespace bench
