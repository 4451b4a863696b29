#include "front_display_driver.h"

#include <math.h>
#include <string.h>

namespace {
// A nibble spread onto the even bit positions (SDI), high bit first.
constexpr uint8_t kSpread[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                 0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};
constexpr float kGamma = 0.35f;
}  // namespace

const LedDriverRegWrite front_display_init_sequence[front_display_init_count] = {
    {LedDriverCmdWriteCfg1, {0x1730, 0x1730, 0x1730}},
    {LedDriverCmdWriteCfg2, {0x7FFF, 0x73FF, 0x5FFF}},
    {LedDriverCmdWriteCfg3, {0x41F7, 0x41F7, 0x41F7}},
    {LedDriverCmdWriteCfg4, {0x4001, 0x4001, 0x4001}},
    {LedDriverCmdEnOp, {0, 0, 0}},
};

void led_driver_encode_cmd_16(uint8_t* out, uint16_t word) {
    out[0] = kSpread[(word >> 12) & 0xF];
    out[1] = kSpread[(word >> 8) & 0xF];
    out[2] = kSpread[(word >> 4) & 0xF];
    out[3] = kSpread[word & 0xF];
}

void led_driver_set_command(uint8_t* word_end, LedDriverCommand command) {
    // Clock k from the end is odd bit 2k + 1 of the byte k / 4 from the end.
    for (unsigned k = 0; k < command; ++k) word_end[-1 - int(k / 4)] |= uint8_t(1u << (2 * (k % 4) + 1));
}

void led_driver_encode_pixel(uint8_t* out, const uint8_t* pixel, const uint16_t* gamma_lut) {
    if (pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0) {
        memset(out, 0, 12);
        return;
    }
    for (int i = 0; i < 3; ++i) led_driver_encode_cmd_16(out + 4 * i, gamma_lut[pixel[i]]);
}

void led_driver_encode_buffer(uint8_t* out, const uint8_t* frame, const uint16_t* gamma_lut, const uint16_t* index_lut) {
    for (size_t group = 0; group < led_driver_group_count; ++group) {
        uint8_t* at = out + group * led_driver_group_bytes;
        for (size_t k = 0; k < 3; ++k) led_driver_encode_pixel(at + 12 * k, frame + size_t(index_lut[group * 3 + k]) * 3, gamma_lut);
        led_driver_set_command(at + led_driver_group_bytes, LedDriverCmdDataLatch);
    }
}

void led_driver_encode_empty_buffer(uint8_t* out) {
    memset(out, 0, led_driver_stream_size);
    for (size_t group = 0; group < led_driver_group_count; ++group) {
        led_driver_set_command(out + (group + 1) * led_driver_group_bytes, LedDriverCmdDataLatch);
    }
}

void led_driver_build_reg_write(uint8_t* out, LedDriverCommand command, const uint16_t values[3]) {
    memset(out, 0, led_driver_reg_write_size);
    led_driver_encode_cmd_16(out, 0x0000);
    led_driver_set_command(out + 4, LedDriverCmdPreactive);
    for (int word = 0; word < 9; ++word) led_driver_encode_cmd_16(out + 4 + 4 * word, values[2 - word % 3]);
    led_driver_set_command(out + led_driver_reg_write_size, command);
}

void front_display_gamma_lut_generate(uint16_t* lut, uint8_t brightness) {
    const uint32_t scale = uint32_t(brightness > 100 ? 100 : brightness) * 65535u / 100u;
    for (int i = 0; i < 256; ++i) {
        lut[i] = uint16_t(float(scale) * powf(float(i) / 255.0f, 1.0f / kGamma));
    }
}

void front_display_index_lut_generate(uint16_t* lut) {
    for (size_t t = 0; t < led_driver_slot_count; ++t) {
        const size_t group = t / 3;
        const size_t column = t / 48;
        const size_t m = group % 16;
        const size_t row = m < 8 ? 15 - m : m - 8;
        const size_t x = column + 48 - 24 * (t % 3);
        lut[t] = uint16_t(row * front_display_width + x);
    }
}

uint8_t front_display_get_brightness(int override_value, uint32_t sensor_level) {
    if (override_value != 255) return uint8_t(override_value);
    const uint32_t level = sensor_level > 10 ? 10 : sensor_level;
    const uint32_t value = 25 + ((level * level * 0xC00000u) >> 24);
    return uint8_t(value > 100 ? 100 : value);
}
