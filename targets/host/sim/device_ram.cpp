#include "sim/device_ram.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "kora/core/asan.h"
#include "stm32u5/stm32u5xx.h"

namespace sim {
namespace {
bool mapped = false;
void* base() { return reinterpret_cast<void*>(uintptr_t(SRAM_BASE)); }
}  // namespace

void device_ram_map() {
    if (mapped) return;
    void* at = mmap(base(), SRAM_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != base()) {
        std::fprintf(stderr, "sim: cannot map device RAM at 0x%08X\n", SRAM_BASE);
        std::abort();
    }
    mapped = true;
}

void device_ram_clear() {
    device_ram_map();
    madvise(base(), SRAM_SIZE, MADV_DONTNEED);  // private anonymous pages read back as zero
    KORA_ASAN_UNPOISON(base(), SRAM_SIZE);       // the last run's heap marks go with its RAM
}

bool device_ram_contains(uintptr_t address) { return address >= SRAM_BASE && address - SRAM_BASE < SRAM_SIZE; }

}  // namespace sim
