/*
 * Copies the region between two linker symbols aside once and writes it back on each restore. The
 * copy and its flag must lie outside that region, or a restore would overwrite them.
 */
#include "sim/firmware_ram.h"

#include <cstdint>
#include <vector>

// Defined by cmake/firmware_ram.ld.
extern "C" char __torvane_fw_ram_start[] __attribute__((weak));
extern "C" char __torvane_fw_ram_end[] __attribute__((weak));

namespace sim {
namespace {
std::vector<unsigned char>& snapshot() {
    static std::vector<unsigned char> bytes;
    return bytes;
}
bool captured = false;

// The region holds sanitizer redzones between globals: copy it without instrumentation.
__attribute__((no_sanitize_address)) void copy_bytes(volatile unsigned char* to, const volatile unsigned char* from,
                                                     size_t n) {
    // Volatile keeps the loop from becoming a memcpy call, which the sanitizer would check.
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}
}  // namespace

size_t firmware_ram_size() {
    // Weak symbols are null when nothing defines them.
    if (__torvane_fw_ram_start == nullptr || __torvane_fw_ram_end == nullptr) return 0;
    return size_t(__torvane_fw_ram_end - __torvane_fw_ram_start);
}

void firmware_ram_capture() {
    // A later capture would record values the firmware has already changed.
    if (captured) return;
    captured = true;
    snapshot().resize(firmware_ram_size());
    copy_bytes(snapshot().data(), reinterpret_cast<unsigned char*>(__torvane_fw_ram_start), snapshot().size());
}

void firmware_ram_restore() {
    firmware_ram_capture();
    copy_bytes(reinterpret_cast<unsigned char*>(__torvane_fw_ram_start), snapshot().data(), snapshot().size());
}

}  // namespace sim
