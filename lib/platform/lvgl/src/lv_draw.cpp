// The software renderer: draw buffers, the tasks queued on a layer, and the thread ("swdraw")
// that carries them out into L8, RGB888 and ARGB8888 buffers. Fonts and text lines live here too.
#include <stdlib.h>
#include <string.h>

#include "lv_internal.h"

using lv::globals;

// Drawing happens in two steps. The lv_draw_* calls copy their descriptor into a task and append
// it to the layer's list with the clip then in force. Pixels are written later, when
// lv_draw_dispatch_wait_for_finish passes the layer to the renderer thread through g_pending, or
// renders inline if that thread could not be started, and then frees the tasks. draw_execute runs
// the list in queue order, so later tasks cover earlier ones, and the rectangle, label and image
// painters write through blend. text_lines breaks text into lines, both for counting them and for
// painting.
typedef enum { TaskRect, TaskLabel, TaskImage } TaskType;

// `type` tells which union member is valid. `area` is the full shape, from which corners, text
// lines and source pixels are worked out; `clip` only limits which of its pixels are written.
struct _lv_draw_task_t {
    lv_draw_task_t* next;
    TaskType type;
    lv_area_t area;
    lv_area_t clip;
    union {
        lv_draw_rect_dsc_t rect;
        lv_draw_label_dsc_t label;
        lv_draw_image_dsc_t image;
    };
};

namespace {

constexpr uint32_t kDrawBufMagic = 0x4C564442;  // "LVDB"

// ---- pixels ----

struct Target {
    lv_layer_t* layer;
    lv_area_t clip;  // within the buffer and the task's clip, in screen coordinates
};

// Pixels outside the clip are dropped here, so callers may pass coordinates beyond it. The address
// below relies on the clip lying within the buffer.
void blend(const Target& t, int32_t x, int32_t y, lv_color_t color, uint8_t opa) {
    if (opa == 0 || x < t.clip.x1 || x > t.clip.x2 || y < t.clip.y1 || y > t.clip.y2) return;
    lv_draw_buf_t* buf = t.layer->draw_buf;
    // buf_area gives the screen position of the buffer's first pixel. With buf_area starting at
    // (0, 40), a stride of 960 and 3 bytes per pixel, pixel (10, 42) is at 2 * 960 + 10 * 3 =
    // 1950.
    uint8_t* p = buf->data + uint32_t(y - t.layer->buf_area.y1) * buf->stride +
                 uint32_t(x - t.layer->buf_area.x1) * lv_color_format_get_size(buf->cf);
    switch (buf->cf) {
    case LV_COLOR_FORMAT_L8: {
        // The grey level goes into all three channels so that lv_color_mix can be used; any one
        // channel then holds the result.
        const uint8_t l = lv_color_luminance(color);
        p[0] = lv_color_mix(lv_color_t{l, l, l}, lv_color_t{p[0], p[0], p[0]}, opa).blue;
        break;
    }
    case LV_COLOR_FORMAT_RGB888: {
        const lv_color_t c = lv_color_mix(color, lv_color_t{p[0], p[1], p[2]}, opa);
        p[0] = c.blue, p[1] = c.green, p[2] = c.red;
        break;
    }
    case LV_COLOR_FORMAT_ARGB8888: {
        const lv_color_t c = lv_color_mix(color, lv_color_t{p[0], p[1], p[2]}, opa);
        p[0] = c.blue, p[1] = c.green, p[2] = c.red;
        // Coverage adds up: 128 over 128 gives 128 + 128 * 127 / 255 = 191, and an opaque pixel
        // stays at 255.
        p[3] = uint8_t(opa + p[3] * (255 - opa) / 255);
        break;
    }
    default: break;
    }
}

// False means that nothing of the shape can be seen and the task is to be skipped; t->clip is not
// usable then.
bool make_target(lv_layer_t* layer, const lv_draw_task_t* task, const lv_area_t* shape, Target* t) {
    t->layer = layer;
    lv_area_t a;
    if (!lv_area_intersect(&a, &task->clip, &layer->buf_area)) return false;
    return lv_area_intersect(&t->clip, &a, shape);
}

// Whether pixel (x, y) lies within the rectangle with rounded corners (radius r).
bool in_rounded(const lv_area_t& a, int32_t r, int32_t x, int32_t y) {
    if (x < a.x1 || x > a.x2 || y < a.y1 || y > a.y2) return false;
    // The radius is held to half the shorter side: a 40 x 20 area with radius 100 is drawn with
    // radius 10.
    const int32_t max_r = (lv_area_get_width(&a) < lv_area_get_height(&a) ? lv_area_get_width(&a) : lv_area_get_height(&a)) / 2;
    if (r > max_r) r = max_r;
    if (r <= 0) return true;
    // -1 means outside the corner bands on that axis. A pixel is tested against the circle only
    // when it is in a band on both axes.
    int32_t cx = -1, cy = -1;
    // Centres lie on pixel edges, hence the + 1 on the far side: for 0..9 and r = 3 they are 3 and
    // 7, each 3 pixels from its outer edge.
    if (x < a.x1 + r) cx = a.x1 + r;
    else if (x > a.x2 - r) cx = a.x2 - r + 1;
    if (y < a.y1 + r) cy = a.y1 + r;
    else if (y > a.y2 - r) cy = a.y2 - r + 1;
    if (cx < 0 || cy < 0) return true;
    // Distance from the corner's centre to the pixel's centre, in half pixels.
    const int32_t dx = 2 * x + 1 - 2 * cx, dy = 2 * y + 1 - 2 * cy;
    // Both sides are doubled to stay in whole numbers. With r = 3 and the centre at (3, 3), pixel
    // (1, 0) gives 9 + 25 = 34 <= 36 and is in; pixel (0, 0) gives 50 and is out.
    return dx * dx + dy * dy <= 4 * r * r;
}

void run_rect(lv_layer_t* layer, const lv_draw_task_t* task) {
    const lv_draw_rect_dsc_t& d = task->rect;
    Target t;
    if (!make_target(layer, task, &task->area, &t)) return;
    const lv_area_t& a = task->area;
    const int32_t bw = d.border_width > 0 && d.border_opa != 0 ? d.border_width : 0;
    // A side missing from border_side is not moved inwards, so no border pixels arise there.
    const lv_area_t inner{a.x1 + ((d.border_side & LV_BORDER_SIDE_LEFT) ? bw : 0), a.y1 + ((d.border_side & LV_BORDER_SIDE_TOP) ? bw : 0),
                          a.x2 - ((d.border_side & LV_BORDER_SIDE_RIGHT) ? bw : 0), a.y2 - ((d.border_side & LV_BORDER_SIDE_BOTTOM) ? bw : 0)};
    // A radius of 8 with a border of 3 leaves 5 inside, which keeps the two curves concentric.
    const int32_t inner_r = d.radius - bw > 0 ? d.radius - bw : 0;
    for (int32_t y = t.clip.y1; y <= t.clip.y2; ++y) {
        for (int32_t x = t.clip.x1; x <= t.clip.x2; ++x) {
            if (!in_rounded(a, d.radius, x, y)) continue;
            // The background also goes under the border, so a translucent border shows it through.
            if (d.bg_opa != 0) blend(t, x, y, d.bg_color, d.bg_opa);
            // The border is what lies in the outer shape but not in the inner one. If the border
            // is so thick that `inner` turns inside out, in_rounded is false throughout and the
            // whole shape becomes border.
            if (bw > 0 && !in_rounded(inner, inner_r, x, y)) blend(t, x, y, d.border_color, d.border_opa);
        }
    }
}

// line_y is the top of the text line, not the baseline. g must come from a successful lookup, as
// its glyph is null otherwise.
void draw_glyph(const Target& t, const lv_font_glyph_dsc_t& g, int32_t pen_x, int32_t line_y, lv_color_t color, uint8_t opa) {
    // This may be a fallback font; bitmap_index and the metrics belong to it, not to the label's
    // font.
    const lv_font_t* font = g.resolved_font;
    const lv_font_glyph_t* glyph = g.glyph;
    const int32_t x0 = pen_x + glyph->ofs_x;
    // The baseline is line_height - base_line below the line's top. With 20 and 4, a glyph 10 high
    // with ofs_y 0 starts at row 6 and ends at row 15, just above it; a negative ofs_y lowers the
    // glyph.
    const int32_t y0 = line_y + (font->line_height - font->base_line) - glyph->box_h - glyph->ofs_y;
    const uint32_t row_bytes = (glyph->box_w + 7u) / 8u;
    const uint8_t* bits = font->bitmaps + glyph->bitmap_index;
    for (int32_t row = 0; row < glyph->box_h; ++row) {
        for (int32_t col = 0; col < glyph->box_w; ++col) {
            // Rows start on a byte and the highest bit is the leftmost pixel: column 10 is bit
            // 0x20 of the row's second byte.
            if (bits[uint32_t(row) * row_bytes + uint32_t(col) / 8u] & (0x80u >> (col % 8))) blend(t, x0 + col, y0 + row, color, opa);
        }
    }
}

// Travels through text_lines as its context pointer; line_index counts the callbacks, which gives
// each line its height on the screen.
struct LabelRun {
    const Target* target;
    const lv_draw_label_dsc_t* dsc;
    const lv_area_t* area;
    int32_t line_index;
};

void draw_label_line(void* context, uint32_t start, uint32_t end, int32_t width) {
    auto* run = static_cast<LabelRun*>(context);
    const lv_draw_label_dsc_t& d = *run->dsc;
    const int32_t area_w = lv_area_get_width(run->area);
    int32_t x = run->area->x1 + d.ofs_x;
    // In an area 100 wide, a line of 60 starts 20 further right when centred and 40 further right
    // when right-aligned.
    if (d.align == LV_TEXT_ALIGN_CENTER) x += (area_w - width) / 2;
    else if (d.align == LV_TEXT_ALIGN_RIGHT) x += area_w - width;
    // The counter moves for empty lines too, so blank lines keep their height.
    const int32_t y = run->area->y1 + d.ofs_y + run->line_index++ * (d.font->line_height + d.line_space);
    for (uint32_t i = start; i < end;) {
        const uint32_t letter = lv_text_utf8_next(d.text, &i);
        lv_font_glyph_dsc_t g;
        if (!lv_font_get_glyph_dsc(d.font, &g, letter, 0)) continue;
        draw_glyph(*run->target, g, x, y, d.color, d.opa);
        x += g.adv_w + d.letter_space;
    }
}

void run_label(lv_layer_t* layer, const lv_draw_task_t* task) {
    const lv_draw_label_dsc_t& d = task->label;
    Target t;
    if (d.font == nullptr || d.text == nullptr || !make_target(layer, task, &task->area, &t)) return;
    LabelRun run{&t, &d, &task->area, 0};
    // With LV_TEXT_FLAG_EXPAND only line feeds end a line, and what is too wide is cut by the
    // clip.
    const int32_t max_w = (d.flag & LV_TEXT_FLAG_EXPAND) ? LV_COORD_MAX : lv_area_get_width(&task->area) - d.ofs_x;
    lv::text_lines(d.text, d.font, d.letter_space, max_w, draw_label_line, &run);
}

void run_image(lv_layer_t* layer, const lv_draw_task_t* task) {
    const lv_draw_image_dsc_t& d = task->image;
    const lv_draw_buf_t* src = d.src;
    Target t;
    if (src == nullptr || src->data == nullptr || !make_target(layer, task, &task->area, &t)) return;
    const uint8_t px = lv_color_format_get_size(src->cf);
    for (int32_t y = t.clip.y1; y <= t.clip.y2; ++y) {
        const int32_t sy = y - task->area.y1;
        // Source pixels map one to one from the area's top left corner; where the area is larger
        // than the picture, the target is left as it was.
        if (sy < 0 || uint32_t(sy) >= src->h) continue;
        for (int32_t x = t.clip.x1; x <= t.clip.x2; ++x) {
            const int32_t sx = x - task->area.x1;
            if (sx < 0 || uint32_t(sx) >= src->w) continue;
            const uint8_t* p = src->data + uint32_t(sy) * src->stride + uint32_t(sx) * px;
            lv_color_t c;
            uint8_t alpha = 255;
            switch (src->cf) {
            case LV_COLOR_FORMAT_L8: c = lv_color_t{p[0], p[0], p[0]}; break;
            case LV_COLOR_FORMAT_RGB888: c = lv_color_t{p[0], p[1], p[2]}; break;
            case LV_COLOR_FORMAT_ARGB8888: c = lv_color_t{p[0], p[1], p[2]}, alpha = p[3]; break;
            // This continues the x loop: pixels of an unsupported format are skipped.
            default: continue;
            }
            // The tint changes the colour only; transparency stays that of the picture.
            if (d.recolor_opa != 0) c = lv_color_mix(d.recolor, c, d.recolor_opa);
            blend(t, x, y, c, uint8_t(alpha * d.opa / 255));
        }
    }
}

// ---- the renderer thread ----

lv_thread_t g_draw_thread;
// g_work wakes the renderer and g_done answers that the layer is finished.
lv_thread_sync_t g_work, g_done;
// Set before g_work is signalled and cleared before g_done is.
lv_layer_t* volatile g_pending;
bool g_threaded;

void draw_thread_body(void*) {
    for (;;) {
        lv_thread_sync_wait(&g_work);
        lv::draw_execute(g_pending);
        // Cleared before the signal: once g_done is raised the waiting caller may store its next
        // layer here, and a later clearing would wipe it out.
        g_pending = nullptr;
        lv_thread_sync_signal(&g_done);
    }
}

// The task comes back with its union zeroed, and the caller must fill in the member that matches
// `type`.
lv_draw_task_t* add_task(lv_layer_t* layer, TaskType type, const lv_area_t* coords) {
    auto* task = static_cast<lv_draw_task_t*>(lv::zalloc(sizeof(lv_draw_task_t)));
    task->type = type;
    task->area = *coords;
    // The clip is taken now because the layer's clip changes while the object tree is walked.
    task->clip = layer->_clip_area;
    // Appending keeps the painting order. The walk makes each call cost as much as the queue is
    // long.
    lv_draw_task_t** tail = &layer->draw_task_head;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = task;
    return task;
}

}  // namespace

namespace lv {

void draw_start(void) {
    // Both must be ready before the thread starts, since it waits on g_work at once.
    lv_thread_sync_init(&g_work);
    lv_thread_sync_init(&g_done);
    g_threaded = lv_thread_init(&g_draw_thread, "swdraw", LV_THREAD_PRIO_HIGH, draw_thread_body, 4096, nullptr) == LV_RESULT_OK;
}

void draw_execute(lv_layer_t* layer) {
    if (layer == nullptr || layer->draw_buf == nullptr) return;
    for (lv_draw_task_t* task = layer->draw_task_head; task != nullptr; task = task->next) {
        switch (task->type) {
        case TaskRect: run_rect(layer, task); break;
        case TaskLabel: run_label(layer, task); break;
        case TaskImage: run_image(layer, task); break;
        }
    }
}

void draw_free_tasks(lv_layer_t* layer) {
    while (layer->draw_task_head != nullptr) {
        // Read before the task is freed.
        lv_draw_task_t* next = layer->draw_task_head->next;
        // The label text is the task's own copy. A picture's source is not owned and is left
        // alone.
        if (layer->draw_task_head->type == TaskLabel) free(const_cast<char*>(layer->draw_task_head->label.text));
        free(layer->draw_task_head);
        layer->draw_task_head = next;
    }
}

uint32_t text_lines(const char* text, const lv_font_t* font, int32_t letter_space, int32_t max_width, text_line_cb line,
                    void* context) {
    // Empty text still counts as one line, and a line feed at the end adds an empty one.
    uint32_t lines = 0;
    uint32_t i = 0;
    for (;;) {
        const uint32_t start = i;
        int32_t width = 0;
        uint32_t brk = 0;  // byte after the last space seen on this line (0: none)
        int32_t brk_width = 0;
        uint32_t end = start;
        bool wrapped = false;
        while (text[i] != '\0' && text[i] != '\n') {
            uint32_t next = i;
            const uint32_t letter = lv_text_utf8_next(text, &next);
            lv_font_glyph_dsc_t g;
            const int32_t adv = lv_font_get_glyph_dsc(font, &g, letter, 0) ? g.adv_w : 0;
            // Letter spacing goes between letters, not before the first.
            const int32_t add = (i == start ? 0 : letter_space) + adv;
            // A line takes at least one letter, however narrow max_width is; without `i > start`
            // the loop would not move on.
            if (width + add > max_width && i > start) {
                wrapped = true;
                // "ab cd" with letters 10 wide and a limit of 35: "ab " makes 30 and 'c' would
                // make 40, so the line ends before the space with width 20 and the next one starts
                // at 'c'.
                if (brk > start) {
                    end = brk - 1;  // the space itself goes with the break
                    width = brk_width;
                    i = brk;
                } else {
                    end = i;
                }
                break;
            }
            width += add;
            if (letter == ' ') {
                brk = next;
                brk_width = width - add;
            }
            i = next;
            end = i;
        }
        if (line != nullptr) line(context, start, end, width);
        ++lines;
        // After a wrap, i is already at the next line's first letter; there is no line feed to
        // step over.
        if (wrapped) continue;
        if (text[i] == '\0') break;
        ++i;  // the line feed
    }
    return lines;
}

}  // namespace lv

extern "C" {

// ---- draw buffers ----

lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride) {
    const uint32_t px = lv_color_format_get_size(cf);
    // An empty size or a format without a pixel size gives no buffer.
    if (px == 0 || w == 0 || h == 0) return nullptr;
    if (stride == LV_STRIDE_AUTO) stride = w * px;
    auto* buf = static_cast<lv_draw_buf_t*>(lv::zalloc(sizeof(lv_draw_buf_t)));
    buf->magic = kDrawBufMagic;
    buf->cf = cf;
    buf->w = w;
    buf->h = h;
    buf->stride = stride;
    buf->data_size = stride * h;
    buf->data = static_cast<uint8_t*>(lv::zalloc(buf->data_size));
    return buf;
}

void lv_draw_buf_destroy(lv_draw_buf_t* buf) {
    if (buf == nullptr) return;
    free(buf->data);
    free(buf);
}

// `area` is in the buffer's own coordinates; null clears the whole of it, and parts outside are
// cut off.
void lv_draw_buf_clear(lv_draw_buf_t* buf, const lv_area_t* area) {
    const lv_area_t whole{0, 0, int32_t(buf->w) - 1, int32_t(buf->h) - 1};
    lv_area_t a;
    if (!lv_area_intersect(&a, area != nullptr ? area : &whole, &whole)) return;
    const uint32_t px = lv_color_format_get_size(buf->cf);
    for (int32_t y = a.y1; y <= a.y2; ++y) {
        memset(buf->data + uint32_t(y) * buf->stride + uint32_t(a.x1) * px, 0, uint32_t(lv_area_get_width(&a)) * px);
    }
}

// ---- tasks ----

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc) {
    // With the zeroes kept for radius and border width, the defaults draw a plain opaque white
    // rectangle, and a border shows as soon as it gets a width.
    memset(dsc, 0, sizeof(*dsc));
    dsc->bg_color = lv_color_white();
    dsc->bg_opa = LV_OPA_COVER;
    dsc->border_opa = LV_OPA_COVER;
    dsc->border_side = LV_BORDER_SIDE_FULL;
}
void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
}
void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
}

void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords) {
    add_task(layer, TaskRect, coords)->rect = *dsc;
}

void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords) {
    if (dsc->text == nullptr) return;
    lv_draw_task_t* task = add_task(layer, TaskLabel, coords);
    task->label = *dsc;
    // The task keeps a copy: the caller's text may be gone before the layer is rendered.
    uint32_t length = 0;
    while ((dsc->text_length == 0 || length < dsc->text_length) && dsc->text[length] != '\0') ++length;
    // A text_length other than 0 limits the copy, so such text needs no terminator: 3 of "hello"
    // gives "hel". The copy gets one because text_lines reads up to it.
    char* copy = static_cast<char*>(malloc(length + 1));
    memcpy(copy, dsc->text, length);
    copy[length] = '\0';
    task->label.text = copy;
    task->label.text_length = length;
}

// Only the descriptor is copied; the picture it points to must stay until the layer has been
// dispatched.
void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords) {
    add_task(layer, TaskImage, coords)->image = *dsc;
}

void lv_draw_dispatch_wait_for_finish(lv_layer_t* layer) {
    if (layer->draw_task_head == nullptr) return;
    if (g_threaded) {
        // The layer must be in place before the signal that makes the thread read it.
        g_pending = layer;
        lv_thread_sync_signal(&g_work);
        lv_thread_sync_wait(&g_done);
    } else {
        lv::draw_execute(layer);
    }
    // Not before rendering is over, since draw_execute walks this very list.
    lv::draw_free_tasks(layer);
}

// ---- fonts and text ----

bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next) {
    (void)letter_next;
    for (const lv_font_t* f = font; f != nullptr; f = f->fallback) {
        // Binary search for the first glyph not below `letter`, so the glyphs must be sorted by
        // code point. In {32, 65, 97} a search for 65 ends at lo = 1. With no match the next
        // fallback font is tried.
        uint32_t lo = 0, hi = f->glyph_count;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (f->glyphs[mid].unicode < letter) lo = mid + 1;
            else hi = mid;
        }
        if (lo < f->glyph_count && f->glyphs[lo].unicode == letter) {
            dsc->resolved_font = f;
            dsc->glyph = &f->glyphs[lo];
            dsc->adv_w = f->glyphs[lo].adv_w;
            return true;
        }
    }
    dsc->resolved_font = font;
    dsc->glyph = nullptr;
    dsc->adv_w = 0;
    return false;
}

// Moves *index on by at least one byte, past a terminator too, so callers check for the end first.
uint32_t lv_text_utf8_next(const char* text, uint32_t* index) {
    const auto* s = reinterpret_cast<const uint8_t*>(text) + *index;
    const uint8_t c = s[0];
    uint32_t n = 0, cp = c;
    // The lead byte gives the number of bytes to follow and the top bits: E2 82 AC starts with n =
    // 2 and cp = 2, then becomes 130 and 0x20AC.
    if (c >= 0xF0 && c < 0xF8) n = 3, cp = c & 0x07u;
    else if (c >= 0xE0) n = c < 0xF0 ? 2 : 0, cp = c < 0xF0 ? c & 0x0Fu : c;
    else if (c >= 0xC0) n = 1, cp = c & 0x1Fu;
    for (uint32_t k = 1; k <= n; ++k) {
        // A terminator fails this test as well, so a sequence cut short is not read past the end
        // of the text.
        if ((s[k] & 0xC0) != 0x80) {
            *index += 1;  // malformed: the byte stands for itself
            return c;
        }
        cp = (cp << 6) | (s[k] & 0x3Fu);
    }
    *index += n + 1;
    return cp;
}

}  // extern "C"
