#include "models/led_chain_model.h"

namespace sim {

void LedChainModel::reset() {
    auto keep = std::move(on_frame);
    *this = LedChainModel();
    on_frame = std::move(keep);
}

void LedChainModel::error(const std::string& what) {
    if (errors_.size() < 100) errors_.push_back(what);
}

void LedChainModel::clock(bool sdi, bool le) {
    if (le) {
        ++le_run_;
    } else if (le_run_ > 0) {
        command(le_run_);
        le_run_ = 0;
    }
    // The chain shifts on every clock: the oldest word's top bit falls off the far end.
    shift_in(1, sdi ? 1 : 0);
    ++bits_since_latch_;
}

std::array<uint16_t, 9> LedChainModel::words() const {
    std::array<uint16_t, 9> w;
    for (size_t i = 0; i < w.size(); ++i) w[i] = word(i);
    return w;
}

void LedChainModel::idle() {
    if (le_run_ > 0) command(le_run_);
    le_run_ = 0;
}

void LedChainModel::octospi_byte(uint8_t byte) {
    // Most bytes carry grey data with LE low throughout and no command pending: their four data
    // bits shift in at once.
    if ((byte & 0xAA) == 0 && le_run_ == 0) {
        shift_in(4, unsigned((byte >> 3 & 8) | (byte >> 2 & 4) | (byte >> 1 & 2) | (byte & 1)));
        bits_since_latch_ += 4;
        return;
    }
    for (int pair = 3; pair >= 0; --pair) clock((byte >> (2 * pair)) & 1, (byte >> (2 * pair + 1)) & 1);
}

void LedChainModel::command(unsigned clocks) {
    // LE falls on the clock after the command's last one: the word has shifted in whole.
    switch (clocks) {
        case 1:  // data latch
            if (!enabled_) error("grey data latched before the chips were enabled (EnOp)");
            if (bits_since_latch_ < 144) {
                error("data latch " + std::to_string(bits_since_latch_) + " clocks after the last command (less than nine words)");
            }
            writing_[size_t(group_++)] = words();
            if (group_ == kGroups) {
                group_ = 0;
                if (synced_) {
                    shown_ = writing_;
                    any_shown_ = true;
                    ++shown_frames_;
                    if (on_frame) on_frame();
                } else {
                    error("a whole frame latched before any VSYNC");
                }
            }
            bits_since_latch_ = 0;
            return;
        case 3:  // VSYNC
            ++vsyncs_;
            if (group_ != 0) error("VSYNC after " + std::to_string(group_) + " latch groups (a frame is 384)");
            synced_ = true;
            group_ = 0;
            bits_since_latch_ = 0;
            return;
        case 4: case 6: case 8: case 10: {
            if (!preactive_) error("register write " + std::to_string(clocks) + " without a pre-active before it");
            preactive_ = false;
            // The words hold blue, green, red three times over: the nearest chips' words count.
            const size_t reg = (clocks - 4) / 2;
            cfg_[reg][2] = word(6);
            cfg_[reg][1] = word(7);
            cfg_[reg][0] = word(8);
            bits_since_latch_ = 0;
            return;
        }
        case 12:
            if (!preactive_) error("EnOp without a pre-active before it");
            preactive_ = false;
            enabled_ = true;
            bits_since_latch_ = 0;
            return;
        case 13:
            enabled_ = false;
            synced_ = false;
            bits_since_latch_ = 0;
            return;
        case 14:
            preactive_ = true;
            bits_since_latch_ = 0;
            return;
        default: error("LE high for " + std::to_string(clocks) + " clocks: no command of the chips");
    }
}

std::vector<uint16_t> LedChainModel::grey() const {
    std::vector<uint16_t> out(size_t(kWidth) * kHeight * 3, 0);
    if (!enabled_ || !any_shown_) return out;
    for (int g = 0; g < kGroups; ++g) {
        const int m = g % 16;
        const int row = m < 8 ? 15 - m : m - 8;
        for (int k = 0; k < 9; ++k) {
            const int column = g / 16 + 48 - 24 * (k / 3);
            const int colour = 2 - k % 3;  // chips blue, green, red; out is r, g, b
            out[(size_t(row) * kWidth + size_t(column)) * 3 + size_t(colour)] = shown_[size_t(g)][size_t(k)];
        }
    }
    return out;
}

}  // namespace sim
