// The internal flash: erase and program whole 8 KiB pages. Every operation is synchronous and
// bounded by timeouts; controller errors and timeouts crash (no error is returned).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Start-up option check: clears OPTR bit 28 when set (which reloads the options: a reset).
void kora_hal_flash_init(void);
size_t kora_hal_flash_get_base(void);
size_t kora_hal_flash_get_page_size(void);
// The first address after the flash.
size_t kora_hal_flash_get_free_end_address(void);
// −1 below the base or at/after the end of flash.
int16_t kora_hal_flash_get_page_number(size_t address);
void kora_hal_flash_erase(uint8_t page);
// Erases the page, then writes `length` (1 … 8192) bytes from its start: 128-byte bursts, then
// quad-words padded with 0xFF.
void kora_hal_flash_program_page(uint8_t page, const uint8_t* data, uint16_t length);
