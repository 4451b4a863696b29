// The services behind the screens, started from a test thread as the image starts them (power,
// both display services, the gui), and expected pictures painted the way the displays' text
// rule places glyphs, for pixel-exact checks of what the gui renders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lvgl.h"

struct Gui;

namespace sim::testing {

// Starts the four services and waits for the "gui" record (call from the Test thread).
Gui* start_gui_stack();

// A frame as the gui hands it to a display: `bytes` per pixel (3: blue, green, red; 1: luminance).
struct Frame {
    int width = 0, height = 0, bytes = 0;
    std::vector<uint8_t> pixels;

    Frame(int w, int h, int b) : width(w), height(h), bytes(b), pixels(size_t(w * h * b), 0) {}
    void set(int x, int y, uint32_t rgb);
    uint32_t get(int x, int y) const;  // 0xRRGGBB (luminance repeated on a 1-byte frame)
    // Fills the rectangle (x, y, w, h) with `rgb`.
    void fill(int x, int y, int w, int h, uint32_t rgb);
    // One line of text with its top-left corner at (x, y): each glyph's box sits
    // line height - base line - box height - box offset below the line's top; clipped to `clip_w`.
    void text(int x, int y, const lv_font_t* font, const std::string& text, uint32_t rgb, int clip_w = 1 << 20);
    // Where two frames differ, as "(x, y): 0x... instead of 0x..." (empty when equal).
    std::string diff(const Frame& actual) const;
};

// The gui's current frame of a display (under the gui lock).
Frame gui_frame(Gui* gui, int display_id);

}  // namespace sim::testing
