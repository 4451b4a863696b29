#include "models/ssd1320_model.h"

#include <cstdio>

namespace sim {

namespace {
// Argument counts of the commands this controller takes (-1: not a command).
int argument_count(uint8_t command) {
    switch (command) {
        case 0xAE: case 0xAF: case 0xA0: case 0xA1: case 0xC0: case 0xC8: case 0xA4: case 0xA5: case 0xA6: case 0xA7:
        case 0xE3:
            return 0;
        case 0xD5: case 0xA8: case 0xD3: case 0xA2: case 0xDA: case 0x81: case 0xBC: case 0xD9: case 0xDB: case 0xAD:
        case 0x20: case 0xFD:
            return 1;
        case 0x21: case 0x22: return 2;
        case 0xD8: return 3;
        case 0xBE: return 15;
        default: return -1;
    }
}
}  // namespace

Ssd1320Model::Ssd1320Model(Simulation& sim, SpiModel& spi, GpioModel& gpio) : sim_(sim), gpio_(gpio) {
    spi.on_byte = [this](uint8_t byte, bool cpol, bool cpha) { byte_in(byte, cpol, cpha); };
}

void Ssd1320Model::on_device_reset() {
    std::fill(ram_.begin(), ram_.end(), 0);
    pending_.clear();
    expected_ = 0;
    col_start_ = col_ = 0;
    col_end_ = kColumns - 1;
    row_start_ = row_ = 0;
    row_end_ = kRows - 1;
    contrast_ = 0x7F;
    display_on_ = initialised_ = false;
    frames_ = fr_pulses_ = 0;
    window_bytes_ = 0;
    fr_event_ = {};
    errors_.clear();
}

void Ssd1320Model::error(const std::string& what) {
    if (errors_.size() < 100) errors_.push_back(what);
}

void Ssd1320Model::byte_in(uint8_t byte, bool cpol, bool cpha) {
    if (gpio_.level('A', 6)) return;  // not selected
    if (!cpol || !cpha) {
        error("a byte in SPI mode " + std::to_string(int(cpol) * 2 + int(cpha)) + " (the controller takes mode 3)");
        return;
    }
    if (gpio_.level('C', 4)) {
        data(byte);
    } else {
        command(byte);
    }
}

void Ssd1320Model::command(uint8_t byte) {
    if (pending_.empty()) {
        const int count = argument_count(byte);
        if (count < 0) {
            char text[48];
            std::snprintf(text, sizeof text, "unknown command 0x%02X", byte);
            error(text);
            return;
        }
        pending_.push_back(byte);
        expected_ = size_t(count);
    } else {
        pending_.push_back(byte);
    }
    if (pending_.size() == expected_ + 1) run_command();
}

void Ssd1320Model::run_command() {
    const std::vector<uint8_t> c = std::move(pending_);
    pending_.clear();
    const bool was_lit = lit();
    switch (c[0]) {
        case 0xAE: display_on_ = false; break;
        case 0xAF:
            if (!supply_on()) error("display switched on without its supply (PA0 low)");
            display_on_ = true;
            break;
        case 0x81: contrast_ = c[1]; break;
        case 0xA6: initialised_ = true; break;  // the table's last entry: normal display
        case 0x21:
            col_start_ = col_ = c[1] < kColumns ? c[1] : kColumns - 1;
            col_end_ = c[2] < kColumns ? c[2] : kColumns - 1;
            window_bytes_ = 0;
            break;
        case 0x22:
            row_start_ = row_ = c[1] < kRows ? c[1] : kRows - 1;
            row_end_ = c[2] < kRows ? c[2] : kRows - 1;
            window_bytes_ = 0;
            break;
        default: break;
    }
    if (lit() && !fr_event_.valid()) schedule_fr();
    if (lit() != was_lit && on_change) on_change();
}

void Ssd1320Model::data(uint8_t byte) {
    if (!pending_.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, "command 0x%02X cut short by data", pending_[0]);
        error(text);
        pending_.clear();
    }
    if (!initialised_ && byte != 0) error("picture data before the initialisation");
    ram_[size_t(row_) * kColumns + col_] = byte;
    ++window_bytes_;
    if (col_ < col_end_) {
        ++col_;
        return;
    }
    col_ = col_start_;
    row_ = row_ < row_end_ ? uint8_t(row_ + 1) : row_start_;
    // A whole frame of the panel: the first 80 rows of the window.
    if (window_bytes_ == size_t(kColumns) * kHeight) {
        ++frames_;
        if (on_change) on_change();
    }
}

void Ssd1320Model::schedule_fr() {
    fr_event_ = sim_.schedule_at(sim_.now() + kFramePeriod, [this] {
        fr_event_ = {};
        if (!lit()) return;
        ++fr_pulses_;
        gpio_.set_input('C', 5, true);
        sim_.schedule_at(sim_.now() + kFrPulse, [this] { gpio_.set_input('C', 5, false); });
        schedule_fr();
    });
}

std::vector<uint8_t> Ssd1320Model::image() const {
    std::vector<uint8_t> out(size_t(kWidth) * kHeight, 0);
    if (!lit()) return out;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const uint8_t byte = ram_[size_t(y) * kColumns + size_t(x / 2)];
            out[size_t(y) * kWidth + x] = (x % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
        }
    }
    return out;
}

}  // namespace sim
