#include "testing/gui_stack.h"

#include <cstdio>
#include <cstring>

#include "kora/core/record.h"
#include "kora/core/thread.h"
#include "services/back_display/back_display.h"
#include "services/front_display/front_display.h"
#include "services/gui/gui.h"
#include "services/power/power.h"

namespace sim::testing {

Gui* start_gui_stack() {
    struct Service {
        const char* name;
        const char* appid;
        uint32_t stack;
        KoraThreadCallback body;
    };
    const Service services[] = {{"PowerSrv", "power_srv", 2048, power_srv_app},
                                {"BackDisplaySrv", "back_display", 4096, back_display_srv},
                                {"FrontDisplaySrv", "front_display", 4096, front_display_srv},
                                {"Gui", "gui", 8192, gui_srv}};
    for (const Service& s : services) {
        KoraThread* thread = kora_thread_alloc_ex(s.name, s.stack, s.body, nullptr);
        kora_thread_set_appid(thread, s.appid);
        kora_thread_start(thread);
    }
    return static_cast<Gui*>(kora_record_open("gui"));
}

void Frame::set(int x, int y, uint32_t rgb) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    uint8_t* p = &pixels[size_t((y * width + x) * bytes)];
    const lv_color_t c = lv_color_hex(rgb);
    if (bytes == 1) p[0] = lv_color_luminance(c);
    else p[0] = c.blue, p[1] = c.green, p[2] = c.red;
}

uint32_t Frame::get(int x, int y) const {
    const uint8_t* p = &pixels[size_t((y * width + x) * bytes)];
    if (bytes == 1) return uint32_t(p[0]) * 0x010101u;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

void Frame::fill(int x, int y, int w, int h, uint32_t rgb) {
    for (int j = y; j < y + h; ++j) {
        for (int i = x; i < x + w; ++i) set(i, j, rgb);
    }
}

void Frame::text(int x, int y, const lv_font_t* font, const std::string& s, uint32_t rgb, int clip_w) {
    for (uint32_t i = 0; i < s.size();) {
        const uint32_t letter = lv_text_utf8_next(s.c_str(), &i);
        lv_font_glyph_dsc_t g;
        if (!lv_font_get_glyph_dsc(font, &g, letter, 0)) continue;
        const lv_font_glyph_t* glyph = g.glyph;
        const int top = y + (g.resolved_font->line_height - g.resolved_font->base_line) - glyph->box_h - glyph->ofs_y;
        const int row_bytes = (glyph->box_w + 7) / 8;
        for (int r = 0; r < glyph->box_h; ++r) {
            for (int c = 0; c < glyph->box_w; ++c) {
                const uint8_t bits = g.resolved_font->bitmaps[glyph->bitmap_index + uint32_t(r * row_bytes + c / 8)];
                const int px = x + glyph->ofs_x + c;
                if ((bits & (0x80 >> (c % 8))) && px < clip_w) set(px, top + r, rgb);
            }
        }
        x += glyph->adv_w;
    }
}

std::string Frame::diff(const Frame& actual) const {
    std::string out;
    int shown = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (get(x, y) == actual.get(x, y)) continue;
            if (shown++ < 12) {
                char line[96];
                std::snprintf(line, sizeof(line), "(%d, %d): 0x%06X instead of 0x%06X\n", x, y, actual.get(x, y), get(x, y));
                out += line;
            }
        }
    }
    if (shown > 12) out += std::to_string(shown - 12) + " more\n";
    return out;
}

Frame gui_frame(Gui* gui, int display_id) {
    const bool front = display_id == GuiDisplayIdFront;
    Frame frame(front ? 72 : 160, front ? 16 : 80, front ? 3 : 1);
    gui_lock(gui);
    std::memcpy(frame.pixels.data(), gui->displays[display_id].draw_buffer, frame.pixels.size());
    gui_unlock(gui);
    return frame;
}

}  // namespace sim::testing
