// The board's memory map as the heap sees it.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct {
    uintptr_t start;
    size_t size_bytes;
} KoraHalMemoryRegion;

typedef enum : uint8_t {
    KoraHalMemoryHeapTrackModeNone = 0,
    KoraHalMemoryHeapTrackModeMain = 1,
    KoraHalMemoryHeapTrackModeTree = 2,
    KoraHalMemoryHeapTrackModeAll = 3,
} KoraHalMemoryHeapTrackMode;

// Region 0 is the heap (linker symbols __heap_start__, __heap_size__); any other index crashes.
KoraHalMemoryRegion kora_hal_memory_get_region(uint32_t index);
// This target has no dedicated pool: always null.
void* kora_hal_memory_alloc(size_t size);
KoraHalMemoryHeapTrackMode kora_hal_memory_get_heap_track_mode(void);
