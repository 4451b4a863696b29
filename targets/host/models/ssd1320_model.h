// The back OLED: an SSD1320 controller on SPI1 (chip select PA6, data/command PC4) with its
// panel of 160 x 80 pixels in 4-bit grey, its supply enable (PA0) and its frame signal (FR on
// PC5). Command bytes go through the controller's decoder (each command with its argument
// count); data bytes fill the RAM window set by 0x21/0x22, two pixels a byte (the left one in
// the low nibble). While the display is on, FR pulses high at the start of every frame at the
// panel's refresh rate. What a real part would refuse is counted and described in errors():
// unknown commands, a command cut short by data, bytes in the wrong SPI mode, data before the
// initialisation, a display switched on without its supply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/gpio_model.h"
#include "models/peripheral_models.h"
#include "sim/simulation.h"

namespace sim {

class Ssd1320Model {
public:
    static constexpr int kWidth = 160, kHeight = 80;
    static constexpr int kColumns = 80, kRows = 160;  // RAM: bytes across, rows down
    static constexpr uint64_t kFramePeriod = kCpuHz / 100;  // about 100 Hz
    static constexpr uint64_t kFrPulse = kCpuHz / 10'000;   // FR stays high 100 us

    Ssd1320Model(Simulation& sim, SpiModel& spi, GpioModel& gpio);
    // At each device reset: the controller loses its state with the board's power rail.
    void on_device_reset();

    // What the panel shows: 160 x 80 grey levels 0..15 (all 0 while dark: display off, asleep or
    // without its supply).
    std::vector<uint8_t> image() const;
    bool lit() const { return display_on_ && supply_on() && initialised_; }
    uint8_t contrast() const { return contrast_; }
    // Frames written whole (the window filled to its end) since the reset.
    uint32_t frames_written() const { return frames_; }
    uint32_t fr_pulses() const { return fr_pulses_; }
    const std::vector<std::string>& errors() const { return errors_; }
    // Called after every whole frame written and when the panel goes dark or lights up.
    std::function<void()> on_change;

private:
    void byte_in(uint8_t byte, bool cpol, bool cpha);
    void command(uint8_t byte);
    void run_command();
    void data(uint8_t byte);
    void error(const std::string& what);
    bool supply_on() const { return gpio_.level('A', 0); }
    void schedule_fr();

    Simulation& sim_;
    GpioModel& gpio_;
    std::vector<uint8_t> ram_ = std::vector<uint8_t>(kColumns * kRows);
    std::vector<uint8_t> pending_;  // the command being collected
    size_t expected_ = 0;            // its argument count
    uint8_t col_start_ = 0, col_end_ = kColumns - 1, row_start_ = 0, row_end_ = kRows - 1;
    uint8_t col_ = 0, row_ = 0;
    uint8_t contrast_ = 0x7F;
    bool display_on_ = false, initialised_ = false;
    uint32_t frames_ = 0, fr_pulses_ = 0;
    size_t window_bytes_ = 0;
    EventId fr_event_;
    std::vector<std::string> errors_;
};

}  // namespace sim
