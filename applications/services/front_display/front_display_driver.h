// The front LED matrix (72 x 16 RGB) as its chain of LED-driver chips takes it: frames encoded
// into the chain's stream (grey levels as 16-bit words, a latch every nine words), register
// writes, and the tables the encoding uses. OCTOSPI1 sends the stream in dual-line mode, so a
// byte is four DCLK clocks, each carrying LE (the odd bit of a pair) and SDI (the even bit),
// bits 7/6 first.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t front_display_width = 72;
inline constexpr size_t front_display_height = 16;
inline constexpr size_t front_display_frame_size = front_display_width * front_display_height * 3;  // 3456
inline constexpr size_t led_driver_group_count = 384;  // latch groups of a frame
inline constexpr size_t led_driver_group_bytes = 36;   // nine words
inline constexpr size_t led_driver_stream_size = led_driver_group_count * led_driver_group_bytes;  // 13824
inline constexpr size_t led_driver_slot_count = led_driver_group_count * 3;                      // 1152 pixels
inline constexpr size_t led_driver_reg_write_size = 40;  // ten words
inline constexpr uint8_t front_display_vsync_byte = 0xA8;  // LE for three clocks, then one low

// A command is the number of DCLK clocks LE stays high at the end of a word.
typedef enum : uint8_t {
    LedDriverCmdNone = 0,
    LedDriverCmdDataLatch = 1,
    LedDriverCmdWriteCfg5Dbg = 2,
    LedDriverCmdVsync = 3,
    LedDriverCmdWriteCfg1 = 4,
    LedDriverCmdReadCfg1 = 5,
    LedDriverCmdWriteCfg2 = 6,
    LedDriverCmdReadCfg2 = 7,
    LedDriverCmdWriteCfg3 = 8,
    LedDriverCmdReadCfg3 = 9,
    LedDriverCmdWriteCfg4 = 10,
    LedDriverCmdReadCfg4 = 11,
    LedDriverCmdEnOp = 12,
    LedDriverCmdDisOp = 13,
    LedDriverCmdPreactive = 14,
    LedDriverCmdMbist = 15,
} LedDriverCommand;

// One entry of the chips' start-up configuration: the command and values[0..2] (values[0] for the
// chips of a pixel's red byte, values[2] for its blue byte).
typedef struct {
    LedDriverCommand command;
    uint16_t values[3];
} LedDriverRegWrite;
inline constexpr size_t front_display_init_count = 5;
extern const LedDriverRegWrite front_display_init_sequence[front_display_init_count];

// The word at `out` (4 bytes), SDI only, most significant bit first.
void led_driver_encode_cmd_16(uint8_t* out, uint16_t word);
// Sets LE on the last `command` clocks of the word that ends at `word_end` (exclusive).
void led_driver_set_command(uint8_t* word_end, LedDriverCommand command);
// A pixel's three words (12 bytes) from its three bytes in memory order.
void led_driver_encode_pixel(uint8_t* out, const uint8_t* pixel, const uint16_t* gamma_lut);
// The whole frame stream (13824 bytes); each group ends with a data latch.
void led_driver_encode_buffer(uint8_t* out, const uint8_t* frame, const uint16_t* gamma_lut, const uint16_t* index_lut);
void led_driver_encode_empty_buffer(uint8_t* out);
// A register write of 40 bytes: pre-active, then values[2], values[1], values[0] three times
// with the command on the last word.
void led_driver_build_reg_write(uint8_t* out, LedDriverCommand command, const uint16_t values[3]);

// Grey level for every 8-bit colour value at `brightness` percent (gamma 0.35).
void front_display_gamma_lut_generate(uint16_t* lut, uint8_t brightness);
// For every pixel slot of the stream, the frame pixel (y * 72 + x) that goes there.
void front_display_index_lut_generate(uint16_t* lut);
// The brightness in percent: a fixed setting (anything but 255; above 100 acts as 100), else
// from the ambient-light level (0..10: 25..100).
uint8_t front_display_get_brightness(int override_value, uint32_t sensor_level);

// ---- the chain feed: OCTOSPI1 in dual-line indirect write, fed by a GPDMA channel ------------

typedef void (*FrontDisplayCallback)(void* context);

// Zeroes the driver, builds the tables, brings up OCTOSPI1 (pins, I/O manager, DMA) and sends
// the chips' start-up configuration.
void front_display_driver_init(uint8_t brightness);
void front_display_driver_deinit(void);
// Ten empty frames with VSYNC, 5 ms apart; the next completed transfer turns the scan output on.
void front_display_driver_start(void);
// Encodes the frame and arms the transfer; it starts at the scan's next frame sync.
void front_display_driver_send_frame(const uint8_t* frame);
void front_display_driver_set_brightness(uint8_t brightness);
// Called (in interrupt context) when a frame transfer after start-up completes.
void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context);
// The 40-byte register write through the DMA, waited for.
void led_driver_write_reg(LedDriverCommand command, const uint16_t values[3]);
