// The back display service and the SSD1320 driver on the panel model: pictures pixel-exact,
// frames paced by the frame signal, contrast from the settings file, the init table's checks.
#include "services/back_display/back_display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/ssd1320.h"
#include "kora/core/kernel.h"
#include "kora/core/record.h"
#include "kora/core/thread.h"
#include "board/screenshots.h"
#include "testing/card.h"
#include "testing/runtime.h"

using sim::testing::Runtime;
using sim::testing::TempCard;

namespace {

TEST(BackDisplay, ConversionsAndContrast) {
    std::vector<uint8_t> frame(12800, 0);
    frame[0] = 0x12;
    frame[1] = 0xAB;
    frame[12798] = 0xFF;
    frame[12799] = 0x0F;
    std::vector<uint8_t> out(6400, 0x55);
    buffer_l8_to_l4(out.data(), frame.data());
    EXPECT_EQ(out[0], 0xA1);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[6399], 0x0F);
    struct Case {
        uint8_t in, contrast;
    };
    for (const Case& c : {Case{0, 1}, Case{50, 59}, Case{100, 118}, Case{150, 118}}) {
        EXPECT_EQ(back_display_brightness_to_contrast(c.in), c.contrast) << int(c.in);
    }
    for (const Case& c : {Case{0, 7}, Case{1, 9}, Case{5, 29}, Case{10, 118}, Case{200, 118}}) {
        EXPECT_EQ(back_display_sensor_level_to_contrast(c.in), c.contrast) << int(c.in);
    }
}

// A frame whose every pixel differs from its neighbours in the upper nibble.
std::vector<uint8_t> pattern(int seed) {
    std::vector<uint8_t> frame(12800);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t((i * 7 + i / 160 * 3 + size_t(seed) * 5) * 16 + (i & 15));
    return frame;
}

std::vector<uint8_t> as_panel(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> grey(frame.size());
    for (size_t i = 0; i < frame.size(); ++i) grey[i] = frame[i] >> 4;
    return grey;
}

struct Seen {
    uint32_t frames_before_first_draw = 0, frames_after_first = 0, frames_after_pair = 0, frames_idle = 0;
    std::vector<uint8_t> after_first, after_pair;
};

// Starts the service as the service table would (its own thread and appid) and draws.
sim::RunResult run_service(Runtime& rt, const TempCard& card, Seen* seen) {
    static Seen* out;
    out = seen;
    return rt.run_with_card(card.folder(), [] {
        sim::Board& board = sim::testing::current_runtime().simulation;
        KoraThread* thread = kora_thread_alloc_ex("BackDisplaySrv", 4096, back_display_srv, nullptr);
        kora_thread_set_appid(thread, "back_display");
        kora_thread_start(thread);
        auto* display = static_cast<BackDisplaySrv*>(kora_record_open("back_display"));
        kora_delay_ms(50);
        out->frames_before_first_draw = board.back_panel.frames_written();
        const std::vector<uint8_t> first = pattern(1);
        back_display_draw(display, first.data());
        kora_delay_ms(25);  // at least one frame signal
        out->frames_after_first = board.back_panel.frames_written();
        out->after_first = board.back_panel.image();
        // Two frames between two frame signals: only the second reaches the panel.
        const std::vector<uint8_t> second = pattern(2), third = pattern(3);
        back_display_draw(display, second.data());
        back_display_draw(display, third.data());
        kora_delay_ms(25);
        out->frames_after_pair = board.back_panel.frames_written();
        out->after_pair = board.back_panel.image();
        // Nothing drawn: the frame signals send nothing.
        kora_delay_ms(100);
        out->frames_idle = board.back_panel.frames_written();
        kora_record_close("back_display");
    });
}

TEST(BackDisplay, FramesReachThePanelPixelExactAtTheFrameSignal) {
    TempCard card;
    Runtime rt;
    Seen seen;
    run_service(rt, card, &seen);
    const sim::Ssd1320Model& panel = rt.simulation.back_panel;
    EXPECT_TRUE(panel.errors().empty()) << panel.errors().front();
    EXPECT_TRUE(panel.lit());
    EXPECT_EQ(seen.frames_before_first_draw, 1u);  // the clear at start-up
    EXPECT_EQ(seen.frames_after_first, 2u);
    EXPECT_EQ(seen.after_first, as_panel(pattern(1)));
    EXPECT_EQ(seen.frames_after_pair, 3u);
    EXPECT_EQ(seen.after_pair, as_panel(pattern(3)));
    EXPECT_EQ(seen.frames_idle, 3u);
    EXPECT_GT(panel.fr_pulses(), 15u);

    // The screenshot: every pixel a 4 x 4 block of its grey level's shade, through a PNG file.
    const std::vector<uint8_t> grey = as_panel(pattern(3));
    const std::filesystem::path file = card.folder() / "back.png";
    std::string error;
    ASSERT_TRUE(sim::write_png(file, sim::back_panel_picture(rt.simulation), &error)) << error;
    sim::Picture read;
    ASSERT_TRUE(sim::read_png(file, &read, &error)) << error;
    ASSERT_EQ(read.width, 640);
    ASSERT_EQ(read.height, 320);
    for (int y = 0; y < 320; y += 3) {
        for (int x = 0; x < 640; x += 5) {
            const uint8_t level = grey[size_t(y / 4) * 160 + size_t(x / 4)];
            const uint8_t* px = &read.rgb[(size_t(y) * 640 + size_t(x)) * 3];
            ASSERT_EQ(px[0], level * 17) << x << "," << y;
            ASSERT_EQ(px[1], level * 17 * 96 / 100) << x << "," << y;
        }
    }
}

TEST(BackDisplay, ContrastFollowsTheSettingsFile) {
    struct Case {
        const char* file;  // null: no file
        uint8_t contrast;
        const char* after;  // what the file holds afterwards
    };
    const Case cases[] = {
        {nullptr, 7, "\"brightness\":\t255"},
        {"{\"brightness\": 50}", 59, "\"brightness\": 50"},
        {"{\"brightness\": 100, \"other\": 1}", 118, "\"other\""},
        {"not json", 7, "\"brightness\":\t255"},
        // Beyond a percent: full contrast, not the setting taken modulo 256.
        {"{\"brightness\": 256}", 118, "\"brightness\": 256"},
        {"{\"brightness\": 300}", 118, "\"brightness\": 300"},
        // No brightness at all: automatic, and the file mended.
        {"{\"brightness\": -20}", 7, "\"brightness\":\t255"},
        {"{\"brightness\": \"high\"}", 7, "\"brightness\":\t255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        TempCard card;
        if (c.file) card.write(card.ext("apps_data/back_display/config.json"), c.file);
        Runtime rt;
        Seen seen;
        run_service(rt, card, &seen);
        EXPECT_EQ(rt.simulation.back_panel.contrast(), c.contrast);
        EXPECT_NE(card.read(card.ext("apps_data/back_display/config.json")).find(c.after), std::string::npos)
            << card.read(card.ext("apps_data/back_display/config.json"));
    }
}

TEST(BackDisplay, InitTableEntriesAreChecked) {
    static const uint8_t no_end[] = {0x00, 0xAE, 0x01, 0x81, 0x10};
    EXPECT_EQ(Runtime::crash_message([] { ssd1320_send_init_sequence(no_end, sizeof no_end); }), "kora_check failed");
    static const uint8_t too_long[] = {0x10, 0xBE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
    EXPECT_EQ(Runtime::crash_message([] { ssd1320_send_init_sequence(too_long, sizeof too_long); }), "kora_check failed");
    static const uint8_t past_end[] = {0x03, 0xD8, 0xD5};
    EXPECT_EQ(Runtime::crash_message([] { ssd1320_send_init_sequence(past_end, sizeof past_end); }), "kora_check failed");
}

}  // namespace
