// fontconv: makes one of the displays' 1-bit fonts as C++ source from bitmap or outline fonts
// on the build machine (FreeType reads both: the X11 misc-fixed PCF fonts, DejaVu).
//
//   fontconv --name NAME --line-height N --base-line N --chars RANGES --out FILE.cpp
//            FONT[:PIXELS] [FONT[:PIXELS] ...]
//
// RANGES: comma-separated code points or ranges in hex ("20-7E,221E"). Each character comes
// from the first FONT that has it; one that none has gets an empty glyph as wide as a space,
// and a warning.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Source {
    std::string path;
    int pixels = 0;
    FT_Face face = nullptr;
};

struct Glyph {
    uint32_t code = 0;
    int adv = 0, w = 0, h = 0, ofs_x = 0, ofs_y = 0;
    std::vector<uint8_t> rows;  // (w + 7) / 8 bytes a row
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "fontconv: %s\n", message.c_str());
    std::exit(1);
}

uint32_t parse_code(const std::string& text) {
    char* end = nullptr;
    const unsigned long code = std::strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end != '\0' || code > 0x10FFFF) fail("not a code point: '" + text + "'");
    return uint32_t(code);
}

std::vector<uint32_t> parse_ranges(const std::string& ranges) {
    std::vector<uint32_t> codes;
    size_t pos = 0;
    while (pos < ranges.size()) {
        size_t comma = ranges.find(',', pos);
        if (comma == std::string::npos) comma = ranges.size();
        const std::string item = ranges.substr(pos, comma - pos);
        const size_t dash = item.find('-');
        const uint32_t first = parse_code(item.substr(0, dash));
        const uint32_t last = dash == std::string::npos ? first : parse_code(item.substr(dash + 1));
        if (last < first) fail("an empty range: '" + item + "'");
        for (uint32_t c = first; c <= last; ++c) codes.push_back(c);
        pos = comma + 1;
    }
    return codes;
}

bool ink(const Glyph& g, int x, int y) { return (g.rows[size_t(y * ((g.w + 7) / 8) + x / 8)] >> (7 - x % 8)) & 1; }

// Bitmap fonts give whole cells: the box shrinks to the ink so that only ink is ever clipped.
void trim(Glyph* g) {
    int x1 = g->w, y1 = g->h, x2 = -1, y2 = -1;
    for (int y = 0; y < g->h; ++y) {
        for (int x = 0; x < g->w; ++x) {
            if (!ink(*g, x, y)) continue;
            x1 = std::min(x1, x), x2 = std::max(x2, x), y1 = std::min(y1, y), y2 = std::max(y2, y);
        }
    }
    Glyph t = *g;
    if (x2 < 0) {
        t.w = t.h = t.ofs_x = t.ofs_y = 0;
        t.rows.clear();
        *g = t;
        return;
    }
    t.w = x2 - x1 + 1;
    t.h = y2 - y1 + 1;
    t.ofs_x = g->ofs_x + x1;
    t.ofs_y = g->ofs_y + (g->h - 1 - y2);
    const int row_bytes = (t.w + 7) / 8;
    t.rows.assign(size_t(row_bytes * t.h), 0);
    for (int y = 0; y < t.h; ++y) {
        for (int x = 0; x < t.w; ++x) {
            if (ink(*g, x + x1, y + y1)) t.rows[size_t(y * row_bytes + x / 8)] |= uint8_t(0x80 >> (x % 8));
        }
    }
    *g = t;
}

bool render(Source& source, uint32_t code, Glyph* glyph) {
    const FT_UInt index = FT_Get_Char_Index(source.face, code);
    if (index == 0) return false;
    if (FT_Load_Glyph(source.face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0) return false;
    const FT_GlyphSlot slot = source.face->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    glyph->code = code;
    glyph->adv = int(slot->advance.x >> 6);
    glyph->w = int(bm.width);
    glyph->h = int(bm.rows);
    glyph->ofs_x = slot->bitmap_left;
    glyph->ofs_y = slot->bitmap_top - int(bm.rows);
    const int row_bytes = (glyph->w + 7) / 8;
    glyph->rows.assign(size_t(row_bytes * glyph->h), 0);
    for (int y = 0; y < glyph->h; ++y) {
        for (int x = 0; x < glyph->w; ++x) {
            const uint8_t* row = bm.buffer + y * bm.pitch;
            bool on;
            if (bm.pixel_mode == FT_PIXEL_MODE_MONO) on = (row[x / 8] >> (7 - x % 8)) & 1;
            else on = row[x] >= 128;
            if (on) glyph->rows[size_t(y * row_bytes + x / 8)] |= uint8_t(0x80 >> (x % 8));
        }
    }
    trim(glyph);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name, chars, out;
    int line_height = -1, base_line = -1;
    std::vector<Source> sources;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--name" && has_value) name = argv[++i];
        else if (arg == "--chars" && has_value) chars = argv[++i];
        else if (arg == "--out" && has_value) out = argv[++i];
        else if (arg == "--line-height" && has_value) line_height = std::atoi(argv[++i]);
        else if (arg == "--base-line" && has_value) base_line = std::atoi(argv[++i]);
        else if (arg == "--help") {
            std::puts("usage: fontconv --name NAME --line-height N --base-line N --chars RANGES --out FILE.cpp FONT[:PIXELS]...");
            return 0;
        } else if (!arg.empty() && arg[0] != '-') {
            Source s;
            const size_t colon = arg.rfind(':');
            s.path = colon == std::string::npos ? arg : arg.substr(0, colon);
            s.pixels = colon == std::string::npos ? 0 : std::atoi(arg.c_str() + colon + 1);
            sources.push_back(s);
        } else {
            fail("unknown argument " + arg + " (--help)");
        }
    }
    if (name.empty() || chars.empty() || out.empty() || line_height < 0 || base_line < 0 || sources.empty()) {
        fail("needs --name, --line-height, --base-line, --chars, --out and a font (--help)");
    }
    FT_Library library;
    if (FT_Init_FreeType(&library) != 0) fail("FreeType does not start");
    for (Source& s : sources) {
        if (FT_New_Face(library, s.path.c_str(), 0, &s.face) != 0) fail("cannot read " + s.path);
        if (s.pixels > 0 && FT_Set_Pixel_Sizes(s.face, 0, FT_UInt(s.pixels)) != 0) fail("no size " + std::to_string(s.pixels) + " in " + s.path);
        if (s.pixels == 0 && s.face->num_fixed_sizes > 0) FT_Select_Size(s.face, 0);
    }
    std::vector<Glyph> glyphs;
    int space_adv = 0;
    for (uint32_t code : parse_ranges(chars)) {
        Glyph g;
        bool found = false;
        for (Source& s : sources) {
            if (render(s, code, &g)) {
                found = true;
                break;
            }
        }
        if (!found) {
            std::fprintf(stderr, "fontconv: %s: U+%04X is in no font: an empty glyph\n", name.c_str(), code);
            g = Glyph{};
            g.code = code;
            g.adv = space_adv;
        }
        if (code == 0x20) space_adv = g.adv;
        glyphs.push_back(g);
    }
    std::string text = "// Made by tools/fontconv from:";
    for (const Source& s : sources) text += " " + s.path + (s.pixels ? ":" + std::to_string(s.pixels) : "");
    text += "\n#include \"lvgl.h\"\n\nnamespace {\n\nconst uint8_t kBitmaps[] = {\n";
    std::string table = "const lv_font_glyph_t kGlyphs[] = {\n";
    uint32_t offset = 0;
    for (const Glyph& g : glyphs) {
        for (size_t k = 0; k < g.rows.size(); ++k) {
            char byte[8];
            std::snprintf(byte, sizeof(byte), "0x%02X,", g.rows[k]);
            text += k % 16 == 0 ? "    " : "";
            text += byte;
            text += (k % 16 == 15 || k + 1 == g.rows.size()) ? "\n" : "";
        }
        char row[160];
        std::snprintf(row, sizeof(row), "    {0x%04X, %u, %d, %d, %d, %d, %d},\n", g.code, offset, g.adv, g.w, g.h, g.ofs_x, g.ofs_y);
        table += row;
        offset += uint32_t(g.rows.size());
    }
    if (offset == 0) text += "    0\n";
    text += "};\n\n" + table + "};\n\n}  // namespace\n\nextern \"C\" const lv_font_t " + name + " = {\n    " +
            std::to_string(line_height) + ", " + std::to_string(base_line) + ", kGlyphs, " + std::to_string(glyphs.size()) +
            ", kBitmaps, nullptr,\n};\n";
    std::ofstream file(out, std::ios::binary);
    file << text;
    if (!file) fail("cannot write " + out);
    FT_Done_FreeType(library);
    return 0;
}
