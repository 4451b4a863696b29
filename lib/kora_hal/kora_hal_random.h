// The true random number generator, shared under its own mutex.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The generator's kernel clock (HSI48, a crash when it does not start) and bus clock, its mutex, and the C library's pseudo-random generator seeded from it.
void kora_hal_random_init(void);
// One 32-bit value, with the generator on only for the read; recovers from seed errors.
uint32_t kora_hal_random_get(void);
void kora_hal_random_fill_buf(uint8_t* buffer, size_t length);
