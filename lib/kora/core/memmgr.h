// The C library's allocation functions, routed to the system heap: every allocation is
// zero-filled and never null (exhaustion crashes with "out of memory", a zero-size request
// with "malloc(0)"); none may be made from an interrupt handler ("memmgt in ISR").
#pragma once

#include <stdlib.h>
#include <string.h>

// Memory that lives until reset: the HAL's pool when the target has one, else the heap.
void* memmgr_alloc_from_pool(size_t size);
