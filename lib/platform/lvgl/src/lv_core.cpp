// The library as a whole: start-up, the global lock, tick, timers, log, colours, areas, styles.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lv_internal.h"

namespace lv {

// Shared services of the library sit here: one set of globals, colour and area arithmetic, small
// property lists for styles, and the time base. The tick callback drives the rest of the timing:
// delays, log stamps and timers all read the time through it. Timers form a linked list that the
// handler walks, running those that are due and returning the wait until the next one. The lock is
// set up by lv_init, so that call has to come before locking.
void* zalloc(size_t size) {
    void* p = malloc(size);
    if (p != nullptr) memset(p, 0, size);
    return p;
}

// Built on first use, so callers need no start-up order to reach the shared state.
Globals& globals() {
    static Globals g;
    return g;
}

}  // namespace lv

using lv::globals;

extern "C" {

// ---- colours and areas ----

lv_color_t lv_color_hex(uint32_t rgb) {
    // The struct holds blue first: 0x112233 becomes blue 0x33, green 0x22, red 0x11.
    return lv_color_t{uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16)};
}
lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b) { return lv_color_t{b, g, r}; }
lv_color_t lv_color_black(void) { return lv_color_t{0, 0, 0}; }
lv_color_t lv_color_white(void) { return lv_color_t{255, 255, 255}; }
uint8_t lv_color_luminance(lv_color_t c) {
    // The weights add up to 256, so the shift by 8 keeps the range: white gives 255 and black 0.
    return uint8_t((c.red * 54 + c.green * 183 + c.blue * 19) >> 8);
}

static uint8_t mix_channel(uint8_t fg, uint8_t bg, uint8_t mix) {
    // Rounded a * m + b * (255 - m) over 255, exact at both ends.
    return uint8_t(((fg * mix + bg * (255 - mix)) * 0x8081U + 0x80 * 0x8081U) >> 23);
}
lv_color_t lv_color_mix(lv_color_t fg, lv_color_t bg, uint8_t mix) {
    if (mix == 255) return fg;
    if (mix == 0) return bg;
    return lv_color_t{mix_channel(fg.blue, bg.blue, mix), mix_channel(fg.green, bg.green, mix),
                      mix_channel(fg.red, bg.red, mix)};
}

uint8_t lv_color_format_get_size(lv_color_format_t cf) {
    switch (cf) {
    case LV_COLOR_FORMAT_L8: return 1;
    case LV_COLOR_FORMAT_RGB888: return 3;
    case LV_COLOR_FORMAT_ARGB8888: return 4;
    default: return 0;
    }
}

void lv_area_set(lv_area_t* a, int32_t x1, int32_t y1, int32_t x2, int32_t y2) { *a = lv_area_t{x1, y1, x2, y2}; }
// Both ends belong to the area, hence the + 1: x1 = 0 and x2 = 9 is 10 wide.
int32_t lv_area_get_width(const lv_area_t* a) { return a->x2 - a->x1 + 1; }
int32_t lv_area_get_height(const lv_area_t* a) { return a->y2 - a->y1 + 1; }
bool lv_area_intersect(lv_area_t* res, const lv_area_t* a, const lv_area_t* b) {
    lv_area_t r{a->x1 > b->x1 ? a->x1 : b->x1, a->y1 > b->y1 ? a->y1 : b->y1, a->x2 < b->x2 ? a->x2 : b->x2,
                a->y2 < b->y2 ? a->y2 : b->y2};
    *res = r;
    // The result is written even when the areas don't meet; it is then inverted, and only the
    // return value tells. Working in a local lets res be the same object as a or b.
    return r.x1 <= r.x2 && r.y1 <= r.y2;
}
void lv_area_join(lv_area_t* res, const lv_area_t* a, const lv_area_t* b) {
    *res = lv_area_t{a->x1 < b->x1 ? a->x1 : b->x1, a->y1 < b->y1 ? a->y1 : b->y1, a->x2 > b->x2 ? a->x2 : b->x2,
                     a->y2 > b->y2 ? a->y2 : b->y2};
}
bool lv_area_is_in(const lv_area_t* in, const lv_area_t* out) {
    return in->x1 >= out->x1 && in->y1 >= out->y1 && in->x2 <= out->x2 && in->y2 <= out->y2;
}

// ---- styles ----

void lv_style_init(lv_style_t* style) { memset(style, 0, sizeof(*style)); }
void lv_style_reset(lv_style_t* style) { lv_style_init(style); }

void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value) {
    // Replacing comes before the check for room, so a full style can still change properties it
    // already has.
    for (uint32_t i = 0; i < style->prop_cnt; ++i) {
        if (style->props[i] == prop) {
            style->values[i] = value;
            return;
        }
    }
    if (style->prop_cnt == LV_STYLE_MAX_PROPS) {
        LV_LOG_ERROR("style full: property %d dropped", int(prop));
        return;
    }
    style->props[style->prop_cnt] = uint8_t(prop);
    style->values[style->prop_cnt] = value;
    ++style->prop_cnt;
}

// On false, value is left untouched, so a caller can preset its default.
bool lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value) {
    for (uint32_t i = 0; i < style->prop_cnt; ++i) {
        if (style->props[i] == prop) {
            *value = style->values[i];
            return true;
        }
    }
    return false;
}

void lv_anim_set_duration(lv_anim_t* anim, uint32_t duration) { anim->duration = duration; }

// ---- tick, delay, log ----

void lv_tick_set_cb(lv_tick_get_cb_t cb) { globals().tick_cb = cb; }
uint32_t lv_tick_get(void) { return globals().tick_cb != nullptr ? globals().tick_cb() : 0; }
// Unsigned subtraction survives the tick's wrap: from 0xFFFFFFF0 to 0x10 gives 32.
uint32_t lv_tick_elaps(uint32_t prev) { return lv_tick_get() - prev; }
void lv_delay_set_cb(lv_delay_cb_t cb) { globals().delay_cb = cb; }
void lv_delay_ms(uint32_t ms) {
    if (globals().delay_cb != nullptr) {
        globals().delay_cb(ms);
        return;
    }
    const uint32_t start = lv_tick_get();
    while (lv_tick_elaps(start) < ms) {
    }
}

void lv_log_register_print_cb(lv_log_print_g_cb_t cb) { globals().log_cb = cb; }

void lv_log_add(lv_log_level_t level, const char* func, const char* format, ...) {
    // Leaving here also spares the formatting when nobody listens, and keeps level a valid index
    // into kNames.
    if (globals().log_cb == nullptr || level < LV_LOG_LEVEL_TRACE || level >= LV_LOG_LEVEL_NONE) return;
    static const char* const kNames[] = {"Trace", "Info", "Warn", "Error", "User"};
    char text[160];
    va_list args;
    va_start(args, format);
    // Messages over 159 characters are cut, not overrun.
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    char line[224];
    snprintf(line, sizeof(line), "[%s]\t(%lu) %s: %s\n", kNames[level], static_cast<unsigned long>(lv_tick_get()), func,
             text);
    globals().log_cb(level, line);
}

// ---- timers ----

lv_timer_t* lv_timer_create(lv_timer_cb_t cb, uint32_t period, void* user_data) {
    auto* timer = static_cast<lv_timer_t*>(lv::zalloc(sizeof(lv_timer_t)));
    timer->cb = cb;
    timer->period = period;
    timer->user_data = user_data;
    timer->last_run = lv_tick_get();
    // New timers go to the head, so one created inside a callback is first visited on the next
    // pass of the handler.
    timer->next = globals().timers;
    globals().timers = timer;
    return timer;
}

void lv_timer_delete(lv_timer_t* timer) {
    // Walking the links rather than the timers lets the head be removed like any other entry. A
    // timer that isn't in the list is not freed.
    for (lv_timer_t** link = &globals().timers; *link != nullptr; link = &(*link)->next) {
        if (*link == timer) {
            *link = timer->next;
            free(timer);
            return;
        }
    }
}

void* lv_timer_get_user_data(lv_timer_t* timer) { return timer->user_data; }

uint32_t lv_timer_handler(void) {
    // Stays at UINT32_MAX when there are no timers.
    uint32_t next = UINT32_MAX;
    for (lv_timer_t* timer = globals().timers; timer != nullptr;) {
        lv_timer_t* following = timer->next;  // a callback may delete its own timer
        const uint32_t elapsed = lv_tick_elaps(timer->last_run);
        if (elapsed >= timer->period) {
            // Set before the callback, so its running time counts towards the next period. Missed
            // periods are not made up: with a period of 30 and 45 elapsed, the timer runs once and
            // is due again 30 later.
            timer->last_run = lv_tick_get();
            timer->cb(timer);
            if (timer->period < next) next = timer->period;
        } else if (timer->period - elapsed < next) {
            // Time left for a timer not yet due: period 100 with 30 elapsed leaves 70.
            next = timer->period - elapsed;
        }
        timer = following;
    }
    return next;
}

void lv_timer_periodic_handler(void) {
    static uint32_t last, wait;
    // Both statics start at zero, so the first call goes straight through; later ones return until
    // the wait reported by the last pass is over.
    if (lv_tick_elaps(last) < wait) return;
    last = lv_tick_get();
    wait = lv_timer_handler();
}

// ---- start-up and the global lock ----

void lv_init(void) {
    auto& g = globals();
    // A second call must not initialise the lock again, as another task may hold it.
    if (g.initialized) {
        LV_LOG_WARN("already initialized");
        return;
    }
    lv_mutex_init(&g.lock);
    lv::draw_start();
    g.initialized = true;
}

bool lv_is_initialized(void) { return globals().initialized; }

void lv_lock(void) { lv_mutex_lock(&globals().lock); }
void lv_unlock(void) { lv_mutex_unlock(&globals().lock); }

}  // extern "C"
