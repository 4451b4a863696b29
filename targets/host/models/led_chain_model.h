// The front matrix's chain of LED-driver chips as the board wires it: nine 16-bit chips in a
// daisy chain per latch group (three pixels, each blue, green and red), fed on DCLK with SDI
// and LE. A command is the number of clocks LE was high when it falls: data latch (the last nine
// words into the next latch group's grey memory; the 384th group completes a frame, which the
// matrix shows from then on, once a VSYNC has aligned the chips), VSYNC (the group count starts
// again), register writes after a pre-active, enable and disable. LE falling ends a command, on
// a clock or when the transfer ends.
// The matrix's wiring places group g, chip k at a pixel: column g / 16 + 48 - 24 * (k / 3), row
// 15 - g % 16 for the first eight groups of a column and g % 16 - 8 for the next eight; chip
// k % 3 is blue, green, red. What real chips would refuse is counted in errors().
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class LedChainModel {
public:
    static constexpr int kWidth = 72, kHeight = 16, kGroups = 384;

    // One DCLK edge with the levels of SDI and LE.
    void clock(bool sdi, bool le);
    // A byte from the OCTOSPI in dual-line mode: four clocks, LE on the odd bit, SDI on the even
    // bit of each pair, bits 7/6 first.
    void octospi_byte(uint8_t byte);
    // The transfer ended and the lines went low: a command still held on LE executes.
    void idle();
    void reset();

    // The grey levels the matrix shows (16 bits a colour: r, g, b per pixel, rows top to bottom);
    // all zero until the chips are enabled and a frame has been shown.
    std::vector<uint16_t> grey() const;
    // The configuration register `n` (1..4) of the chips of colour `c` (0 red, 1 green, 2 blue).
    uint16_t config(int n, int colour) const { return cfg_[size_t(n - 1)][size_t(colour)]; }
    bool enabled() const { return enabled_; }
    uint32_t vsyncs() const { return vsyncs_; }
    uint32_t frames_shown() const { return shown_frames_; }
    const std::vector<std::string>& errors() const { return errors_; }
    // Called each time a whole frame becomes the one shown.
    std::function<void()> on_frame;

private:
    void command(unsigned clocks);
    void error(const std::string& what);

    // The last nine words shifted in (144 bits), oldest first: word 0 in head_, words 1-4 in
    // mid_, words 5-8 in low_ (the newest bit lowest). A shift moves three words, not nine.
    uint16_t head_ = 0;
    uint64_t mid_ = 0, low_ = 0;
    void shift_in(unsigned count, unsigned bits) {
        head_ = uint16_t(head_ << count | mid_ >> (64 - count));
        mid_ = mid_ << count | low_ >> (64 - count);
        low_ = low_ << count | bits;
    }
    uint16_t word(size_t i) const { return i == 0 ? head_ : uint16_t((i <= 4 ? mid_ : low_) >> (16 * (4 - (i - 1) % 4 - 1))); }
    std::array<uint16_t, 9> words() const;
    uint64_t bits_since_latch_ = 0;
    unsigned le_run_ = 0;
    bool preactive_ = false, enabled_ = false;
    std::array<std::array<uint16_t, 3>, 4> cfg_{};
    std::vector<std::array<uint16_t, 9>> writing_ = std::vector<std::array<uint16_t, 9>>(kGroups);
    std::vector<std::array<uint16_t, 9>> shown_ = std::vector<std::array<uint16_t, 9>>(kGroups);
    int group_ = 0;
    bool any_shown_ = false, synced_ = false;
    uint32_t vsyncs_ = 0, shown_frames_ = 0;
    std::vector<std::string> errors_;
};

}  // namespace sim
