// Hexadecimal text to bytes.
#pragma once

#include <stdint.h>

bool hex_char_to_hex_nibble(char c, uint8_t* nibble);
bool hex_char_to_uint8(char hi, char low, uint8_t* value);
// One byte per pair of characters while both are non-NUL; false at the first invalid pair (or
// for fewer than two characters); a trailing odd character is ignored.
bool hex_chars_to_uint8(const char* value_str, uint8_t* value);
