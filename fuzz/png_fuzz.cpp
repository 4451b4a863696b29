// A PNG file from the card: the whole decoder (chunks, inflate, filters, colour conversion);
// a decoded picture must have the size its header gave.
#include <stdlib.h>

#include "lvgl.h"

namespace {
void require(bool condition) {
    if (!condition) abort();
}
}  // namespace

// The decoder runs without the library's threads here.
extern "C" {
lv_result_t lv_thread_init(lv_thread_t*, const char*, lv_thread_prio_t, void (*)(void*), size_t, void*) { return LV_RESULT_INVALID; }
lv_result_t lv_thread_delete(lv_thread_t*) { return LV_RESULT_INVALID; }
lv_result_t lv_mutex_init(lv_mutex_t*) { return LV_RESULT_OK; }
lv_result_t lv_mutex_lock(lv_mutex_t*) { return LV_RESULT_OK; }
lv_result_t lv_mutex_unlock(lv_mutex_t*) { return LV_RESULT_OK; }
lv_result_t lv_mutex_delete(lv_mutex_t*) { return LV_RESULT_OK; }
lv_result_t lv_thread_sync_init(lv_thread_sync_t*) { return LV_RESULT_OK; }
lv_result_t lv_thread_sync_wait(lv_thread_sync_t*) { return LV_RESULT_OK; }
lv_result_t lv_thread_sync_signal(lv_thread_sync_t*) { return LV_RESULT_OK; }
lv_result_t lv_thread_sync_delete(lv_thread_sync_t*) { return LV_RESULT_OK; }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lv_draw_buf_t* picture = nullptr;
    const lv_png_result_t result = lv_png_decode(data, size, &picture);
    require((result == LV_PNG_OK) == (picture != nullptr));
    if (picture != nullptr) {
        require(picture->w > 0 && picture->h > 0 && picture->w * picture->h <= 65536);
        require(picture->data_size == picture->w * picture->h * 4);
        lv_draw_buf_destroy(picture);
    }
    return 0;
}
