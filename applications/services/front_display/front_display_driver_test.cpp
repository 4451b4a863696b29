// The front matrix's stream encoding against the LED-chain model: what the chips make of the
// bytes the driver would send, pixel by pixel, and the encoding's fixed points.
#include "services/front_display/front_display_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "board/screenshots.h"
#include "models/led_chain_model.h"

namespace {

struct Tables {
    uint16_t gamma[256];
    uint16_t index[led_driver_slot_count];
    explicit Tables(uint8_t brightness) {
        front_display_gamma_lut_generate(gamma, brightness);
        front_display_index_lut_generate(index);
    }
};

// The chips brought up as the driver does: the start-up configuration, then frames each after
// a VSYNC; every transfer ends with the lines idle.
void bring_up(sim::LedChainModel& chain) {
    uint8_t buffer[led_driver_reg_write_size];
    for (const LedDriverRegWrite& w : front_display_init_sequence) {
        led_driver_build_reg_write(buffer, w.command, w.values);
        for (uint8_t b : buffer) chain.octospi_byte(b);
        chain.idle();
    }
}

void send_frame(sim::LedChainModel& chain, const std::vector<uint8_t>& stream, bool vsync) {
    if (vsync) {
        chain.octospi_byte(front_display_vsync_byte);
        chain.idle();
    }
    for (uint8_t b : stream) chain.octospi_byte(b);
    chain.idle();
}

std::vector<uint8_t> test_pattern() {
    std::vector<uint8_t> frame(front_display_frame_size);
    for (size_t y = 0; y < 16; ++y) {
        for (size_t x = 0; x < 72; ++x) {
            uint8_t* px = &frame[(y * 72 + x) * 3];
            px[0] = uint8_t(x * 3 + 1);           // blue
            px[1] = uint8_t(y * 15 + 7);          // green
            px[2] = uint8_t((x * 7 + y * 11) & 0xFF);  // red
        }
    }
    frame[(5 * 72 + 9) * 3 + 0] = frame[(5 * 72 + 9) * 3 + 1] = frame[(5 * 72 + 9) * 3 + 2] = 0;  // one dark pixel
    return frame;
}

TEST(FrontDisplayEncoding, TheChainShowsTheFramePixelExact) {
    const Tables t(100);
    sim::LedChainModel chain;
    bring_up(chain);
    EXPECT_TRUE(chain.enabled());
    EXPECT_EQ(chain.config(1, 0), 0x1730);
    EXPECT_EQ(chain.config(2, 0), 0x7FFF);  // red
    EXPECT_EQ(chain.config(2, 1), 0x73FF);  // green
    EXPECT_EQ(chain.config(2, 2), 0x5FFF);  // blue
    EXPECT_EQ(chain.config(4, 2), 0x4001);

    // Ten empty frames with VSYNC as at start-up, then the picture without one.
    std::vector<uint8_t> stream(led_driver_stream_size);
    led_driver_encode_empty_buffer(stream.data());
    for (int i = 0; i < 10; ++i) send_frame(chain, stream, true);
    const std::vector<uint8_t> frame = test_pattern();
    led_driver_encode_buffer(stream.data(), frame.data(), t.gamma, t.index);
    send_frame(chain, stream, false);
    EXPECT_TRUE(chain.errors().empty()) << chain.errors().front();
    EXPECT_EQ(chain.vsyncs(), 10u);
    EXPECT_EQ(chain.frames_shown(), 11u);

    const std::vector<uint16_t> grey = chain.grey();
    for (size_t p = 0; p < 72 * 16; ++p) {
        // The frame is blue, green, red in memory; the model reports red, green, blue.
        ASSERT_EQ(grey[p * 3 + 0], t.gamma[frame[p * 3 + 2]]) << "red of pixel " << p % 72 << "," << p / 72;
        ASSERT_EQ(grey[p * 3 + 1], t.gamma[frame[p * 3 + 1]]) << "green of pixel " << p % 72 << "," << p / 72;
        ASSERT_EQ(grey[p * 3 + 2], t.gamma[frame[p * 3 + 0]]) << "blue of pixel " << p % 72 << "," << p / 72;
    }
}

TEST(FrontDisplayEncoding, ThePictureShowsEachLedAsADotOfItsColour) {
    const Tables t(100);
    sim::LedChainModel chain;
    bring_up(chain);
    std::vector<uint8_t> stream(led_driver_stream_size);
    led_driver_encode_empty_buffer(stream.data());
    send_frame(chain, stream, true);
    const std::vector<uint8_t> frame = test_pattern();
    led_driver_encode_buffer(stream.data(), frame.data(), t.gamma, t.index);
    send_frame(chain, stream, false);
    const sim::Picture picture = sim::front_matrix_picture(chain);
    ASSERT_EQ(picture.width, 864);
    ASSERT_EQ(picture.height, 192);
    for (size_t y = 0; y < 16; ++y) {
        for (size_t x = 0; x < 72; ++x) {
            const uint8_t* centre = &picture.rgb[((y * 12 + 6) * 864 + x * 12 + 6) * 3];
            const uint8_t* gap = &picture.rgb[((y * 12) * 864 + x * 12) * 3];
            const uint8_t* px = &frame[(y * 72 + x) * 3];
            // Back at full brightness within one step of the frame's own colour (the grey levels
            // are truncated: the darkest values give no light at all), and black between the dots.
            auto expect = [&](uint8_t seen, uint8_t value) {
                if (t.gamma[value] == 0) {
                    EXPECT_EQ(seen, 0) << x << "," << y;
                } else {
                    EXPECT_NEAR(seen, value, 1) << x << "," << y;
                }
            };
            expect(centre[0], px[2]);
            expect(centre[1], px[1]);
            expect(centre[2], px[0]);
            EXPECT_EQ(gap[0] | gap[1] | gap[2], 0);
        }
    }
    // The terminal view: eight lines of 72 half blocks; the first cell has pixel (0, 0) on top
    // and (0, 1) below; dark when the scan is off.
    const std::string terminal = sim::front_matrix_terminal(chain);
    EXPECT_EQ(std::count(terminal.begin(), terminal.end(), '\n'), 8);
    char first[64];
    std::snprintf(first, sizeof first, "\033[38;2;%u;%u;%um\033[48;2;%u;%u;%um", picture.rgb[(6 * 864 + 6) * 3],
                  picture.rgb[(6 * 864 + 6) * 3 + 1], picture.rgb[(6 * 864 + 6) * 3 + 2], picture.rgb[(18 * 864 + 6) * 3],
                  picture.rgb[(18 * 864 + 6) * 3 + 1], picture.rgb[(18 * 864 + 6) * 3 + 2]);
    EXPECT_EQ(terminal.rfind(first, 0), 0u) << terminal.substr(0, 40);
    EXPECT_EQ(sim::front_matrix_terminal(chain, false).rfind("\033[38;2;0;0;0m\033[48;2;0;0;0m", 0), 0u);
}

TEST(FrontDisplayEncoding, WhatRealChipsWouldRefuse) {
    const Tables t(100);
    std::vector<uint8_t> stream(led_driver_stream_size);
    led_driver_encode_empty_buffer(stream.data());
    {  // grey data before the chips are enabled
        sim::LedChainModel chain;
        send_frame(chain, stream, true);
        ASSERT_FALSE(chain.errors().empty());
        EXPECT_EQ(chain.errors().front(), "grey data latched before the chips were enabled (EnOp)");
    }
    {  // a register write without its pre-active
        sim::LedChainModel chain;
        uint8_t buffer[led_driver_reg_write_size];
        const uint16_t values[3] = {1, 2, 3};
        led_driver_build_reg_write(buffer, LedDriverCmdWriteCfg1, values);
        for (int i = 4; i < 40; ++i) chain.octospi_byte(buffer[i]);
        chain.idle();
        ASSERT_FALSE(chain.errors().empty());
        EXPECT_EQ(chain.errors().front(), "register write 4 without a pre-active before it");
    }
    {  // a VSYNC in the middle of a frame, and a short group
        sim::LedChainModel chain;
        bring_up(chain);
        send_frame(chain, std::vector<uint8_t>(stream.begin(), stream.begin() + 36 * 10), true);
        chain.octospi_byte(front_display_vsync_byte);
        chain.idle();
        std::vector<uint8_t> short_group(32, 0);
        short_group.back() = 0x02;  // a latch after eight words
        send_frame(chain, short_group, false);
        ASSERT_EQ(chain.errors().size(), 2u);
        EXPECT_EQ(chain.errors()[0], "VSYNC after 10 latch groups (a frame is 384)");
        EXPECT_EQ(chain.errors()[1], "data latch 129 clocks after the last command (less than nine words)");
    }
}

TEST(FrontDisplayEncoding, FixedPointsOfTheEncoding) {
    // A word spreads onto the even bits, most significant first.
    uint8_t word[4];
    led_driver_encode_cmd_16(word, 0xA5C3);
    EXPECT_EQ(word[0], 0x44);  // 1010
    EXPECT_EQ(word[1], 0x11);  // 0101
    EXPECT_EQ(word[2], 0x50);  // 1100
    EXPECT_EQ(word[3], 0x05);  // 0011
    // An all-zero frame: zeros but the latch bit at the end of every group.
    const Tables t(100);
    std::vector<uint8_t> zero_frame(front_display_frame_size, 0), stream(led_driver_stream_size, 0xEE);
    led_driver_encode_buffer(stream.data(), zero_frame.data(), t.gamma, t.index);
    for (size_t i = 0; i < stream.size(); ++i) ASSERT_EQ(stream[i], (i % 36 == 35) ? 0x02 : 0x00) << i;
    // Pixel order: the first and the last group.
    auto at = [&](size_t slot) { return std::pair<int, int>(t.index[slot] % 72, t.index[slot] / 72); };
    EXPECT_EQ(at(0), std::make_pair(48, 15));
    EXPECT_EQ(at(1), std::make_pair(24, 15));
    EXPECT_EQ(at(2), std::make_pair(0, 15));
    EXPECT_EQ(at(1149), std::make_pair(71, 7));
    EXPECT_EQ(at(1150), std::make_pair(47, 7));
    EXPECT_EQ(at(1151), std::make_pair(23, 7));
    // Grey levels: 0 is off, 255 the brightness's scale; half brightness halves the top.
    EXPECT_EQ(t.gamma[0], 0);
    EXPECT_EQ(t.gamma[255], 65535);
    const Tables half(50);
    EXPECT_EQ(half.gamma[255], 32767);
    EXPECT_EQ(half.gamma[128], uint16_t(32767.0f * std::pow(128.0f / 255.0f, 1.0f / 0.35f)));
    const Tables over(150);
    EXPECT_EQ(over.gamma[255], 65535);
    // Brightness from the setting and the light level.
    struct Case {
        int setting;
        uint32_t level;
        uint8_t brightness;
    };
    for (const Case& c : {Case{255, 0, 25}, Case{255, 4, 37}, Case{255, 10, 100}, Case{255, 30, 100}, Case{40, 9, 40},
                          Case{150, 0, 100}, Case{256, 0, 100}, Case{300, 3, 100}}) {
        EXPECT_EQ(front_display_get_brightness(c.setting, c.level), c.brightness) << c.setting << " " << c.level;
    }
}

}  // namespace
