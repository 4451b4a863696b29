#include "drivers/ssd1320.h"

#include <string.h>

#include "kora/core/check.h"
#include "kora/core/kernel.h"
#include "kora_hal/kora_hal_gpio.h"
#include "kora_hal/kora_hal_resources_pins.h"

namespace {
constexpr uint32_t kTimeoutMs = 100;  // passed on; the SPI layer waits for the bus without a limit
constexpr uint8_t kEntryDelay = 0xFE, kEntryEnd = 0xFF, kMaxEntry = 15;
constexpr uint8_t kWindow[6] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};  // columns 0..79, rows 0..159
KoraHalSpiBusHandle* const bus = &kora_hal_spi_bus_handle_back_display;

void send_window_then(const uint8_t* data, bool zeros) {
    kora_hal_spi_acquire(bus);
    kora_hal_gpio_write(&gpio_back_display_dc, false);
    kora_hal_spi_bus_tx(bus, kWindow, sizeof kWindow, kTimeoutMs);
    kora_hal_gpio_write(&gpio_back_display_dc, true);
    if (zeros) {
        static const uint8_t zero[32] = {};
        for (size_t sent = 0; sent < ssd1320_frame_size; sent += sizeof zero) kora_hal_spi_bus_tx(bus, zero, sizeof zero, kTimeoutMs);
    } else {
        kora_hal_spi_bus_tx(bus, data, ssd1320_frame_size, kTimeoutMs);
    }
    kora_hal_spi_release(bus);
}
}  // namespace

const uint8_t display_init_table_ssd1320[66] = {
    0x00, 0xAE, 0x01, 0xD5, 0x22, 0x01, 0xA8, 0x4F, 0x01, 0xD3, 0x78, 0x01, 0xA2, 0x00, 0x00, 0xA1, 0x00,
    0xC0, 0x01, 0xDA, 0x32, 0x01, 0x81, 0x27, 0x01, 0xBC, 0x10, 0x01, 0xD9, 0x42, 0x01, 0xDB, 0x30, 0x01,
    0xAD, 0x10, 0x03, 0xD8, 0xD5, 0xF0, 0x21, 0x0F, 0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15,
    0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F, 0x01, 0x20, 0x00, 0x00, 0xA4, 0x00, 0xA6, 0xFF};

void ssd1320_send_command(KoraHalSpiBusHandle* handle, const uint8_t* bytes, size_t length) {
    kora_hal_gpio_write(&gpio_back_display_dc, false);
    kora_hal_spi_acquire(handle);
    kora_hal_spi_bus_tx(handle, bytes, length, kTimeoutMs);
    kora_hal_spi_release(handle);
}

void ssd1320_send_init_sequence(const uint8_t* table, size_t length) {
    size_t at = 0;
    while (true) {
        kora_check(at < length);
        const uint8_t entry = table[at++];
        if (entry == kEntryEnd) return;
        if (entry == kEntryDelay) {
            kora_check(at < length);
            kora_delay_ms(table[at++]);
            continue;
        }
        kora_check(entry <= kMaxEntry && at + entry + 1 <= length);
        ssd1320_send_command(bus, table + at, size_t(entry) + 1);
        at += size_t(entry) + 1;
    }
}

void ssd1320_clear(void) { send_window_then(nullptr, true); }

void ssd1320_draw(const uint8_t* buffer) {
    kora_check(buffer != nullptr);
    send_window_then(buffer, false);
}

void ssd1320_init(void) {
    kora_hal_gpio_init_simple(&gpio_back_display_vcc_en, GpioModeOutputPushPull);
    kora_hal_gpio_write(&gpio_back_display_vcc_en, false);
    kora_hal_gpio_write(&gpio_back_display_dc, true);
    kora_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedLow);
    kora_delay_ms(1);
    ssd1320_send_init_sequence(display_init_table_ssd1320, sizeof display_init_table_ssd1320);
    ssd1320_clear();
    kora_hal_gpio_write(&gpio_back_display_vcc_en, true);
    kora_delay_ms(5);
    static const uint8_t on = 0xAF;
    ssd1320_send_command(bus, &on, 1);
    kora_delay_ms(10);
}

void ssd1320_set_contrast(uint8_t contrast) {
    const uint8_t bytes[2] = {0x81, contrast};
    ssd1320_send_command(bus, bytes, sizeof bytes);
}

void ssd1320_sleep_mode(bool sleep) {
    const uint8_t byte = sleep ? 0xAE : 0xAF;
    ssd1320_send_command(bus, &byte, 1);
}
