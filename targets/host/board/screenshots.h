// Pictures of the board's displays as a person would see them: PNG files (libpng) scaled up so
// they can be read, and the same pixels for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "models/led_chain_model.h"

namespace sim {

// An RGB picture, rows top to bottom.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // 3 bytes a pixel
};

// The back OLED: each pixel a 4 x 4 block, its grey level (0..15) as a shade of the panel's
// white; black while the panel is dark.
Picture back_panel_picture(const Board& board);

// The front LED matrix: each LED a round dot of 10 pixels on a 12-pixel pitch on black, its
// colour the light the chain's grey levels give, brought back to the eye's scale (the inverse of
// the firmware's gamma 0.35), so a full-brightness frame looks like the picture it came from.
// `lit`: the scan selects every line (dark otherwise).
Picture front_matrix_picture(const LedChainModel& chain, bool lit = true);

// The matrix for a terminal: eight lines of upper-half blocks in true colour (the upper pixel
// as the foreground, the lower one as the background).
std::string front_matrix_terminal(const LedChainModel& chain, bool lit = true);

// `picture` as the bytes of an 8-bit RGB PNG (the web panel serves them); false with `error` set
// when libpng fails.
bool encode_png(const Picture& picture, std::string* png_bytes, std::string* error);
// Writes `picture` as an 8-bit RGB PNG; false with `error` set when it cannot.
bool write_png(const std::filesystem::path& path, const Picture& picture, std::string* error);
// Reads an 8-bit RGB PNG back (tests check what was written).
bool read_png(const std::filesystem::path& path, Picture* picture, std::string* error);

// The file name for a picture of `panel` at device time `cycles`: "back-0001234.567ms.png".
std::string screenshot_name(const char* panel, uint64_t cycles);

}  // namespace sim
