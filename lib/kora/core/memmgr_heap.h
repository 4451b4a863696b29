// The system heap: first fit over an address-ordered free list with coalescing, 8-byte block
// headers, zero-filled allocations and frees, no null results (exhaustion crashes), no use from
// interrupt handlers; optional per-thread tracing of outstanding blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOS.h"
#include "task.h"

extern "C" {
// The kernel's heap entry points, implemented here.
void* pvPortMalloc(size_t size);
void vPortFree(void* pointer);
size_t xPortGetTotalHeapSize(void);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);
}

void memmgr_heap_enable_thread_trace(TaskHandle_t thread_id);
void memmgr_heap_disable_thread_trace(TaskHandle_t thread_id);
// Requested bytes of the thread's recorded blocks still allocated; 0xFFFFFFFF when not traced.
size_t memmgr_heap_get_thread_memory(TaskHandle_t thread_id);

// Region size once the heap is set up, 0 before (never fails: the crash report uses it).
size_t memmgr_heap_region_size(void);

// The usable bytes of an allocated block (its size less the header).
size_t memmgr_heap_usable_size(const void* pointer);

// Bytes a block of `size` requested bytes takes from the heap, header included.
size_t memmgr_heap_block_size(size_t size);
