#include "kora_hal/kora_hal_memory.h"

#include "kora/core/check.h"

extern "C" uint8_t __heap_start__[];
extern "C" uint8_t __heap_size__[];

KoraHalMemoryRegion kora_hal_memory_get_region(uint32_t index) {
    kora_check(index == 0);
    return {reinterpret_cast<uintptr_t>(__heap_start__), reinterpret_cast<size_t>(__heap_size__)};
}

void* kora_hal_memory_alloc(size_t) { return nullptr; }

KoraHalMemoryHeapTrackMode kora_hal_memory_get_heap_track_mode(void) { return KoraHalMemoryHeapTrackModeNone; }
