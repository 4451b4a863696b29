// SSD1320 controller of the back OLED (160 x 80, 4-bit grey) on SPI1: panel power-up with the
// initialisation table, frame and command transfers, contrast and sleep. DC (PC4) selects
// command (low) or data (high) bytes; the supply enable is PA0.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kora_hal/kora_hal_spi.h"

inline constexpr size_t ssd1320_width = 160;
inline constexpr size_t ssd1320_height = 80;
inline constexpr size_t ssd1320_frame_size = ssd1320_width * ssd1320_height / 2;  // two pixels a byte

// The panel's initialisation table: entries of a length byte L and L + 1 command bytes, 0xFE and
// a delay in ms, 0xFF at the end.
extern const uint8_t display_init_table_ssd1320[66];

// Supply off, table, RAM cleared, supply on, display on.
void ssd1320_init(void);
// Command bytes: DC low, one bus transfer. DC stays low.
void ssd1320_send_command(KoraHalSpiBusHandle* handle, const uint8_t* bytes, size_t length);
// Walks a table as above; an entry longer than 15 bytes or past `length` is a fatal check.
void ssd1320_send_init_sequence(const uint8_t* table, size_t length);
// The whole panel RAM to zero (window, then 6400 zero bytes in 32-byte pieces).
void ssd1320_clear(void);
// One frame of 6400 bytes (left pixel in the low nibble) into the whole window.
void ssd1320_draw(const uint8_t* buffer);
void ssd1320_set_contrast(uint8_t contrast);
void ssd1320_sleep_mode(bool sleep);
