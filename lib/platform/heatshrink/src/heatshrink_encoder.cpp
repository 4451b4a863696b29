#include "heatshrink_encoder.h"

#include <algorithm>

namespace {

class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
    void put(uint32_t value, unsigned bits) {
        while (bits > 0) {
            --bits;
            if (used_ == 0) out_.push_back(0);
            if ((value >> bits) & 1u) out_.back() = uint8_t(out_.back() | (0x80u >> used_));
            used_ = (used_ + 1) & 7u;
        }
    }

private:
    std::vector<uint8_t>& out_;
    unsigned used_ = 0;  // bits used in the last byte
};

}  // namespace

std::vector<uint8_t> heatshrink_encode(const uint8_t* data, size_t size, uint8_t window_sz2, uint8_t lookahead_sz2) {
    std::vector<uint8_t> out;
    if (window_sz2 < 4 || window_sz2 > 15 || lookahead_sz2 < 3 || lookahead_sz2 >= window_sz2) return out;
    const size_t window = size_t(1) << window_sz2;
    const size_t lookahead = size_t(1) << lookahead_sz2;
    const size_t break_even = (1u + window_sz2 + lookahead_sz2) / 8;
    // The history before the data is `window` zero bytes, as the decoder's window starts.
    std::vector<uint8_t> buffer(window, 0);
    buffer.insert(buffer.end(), data, data + size);
    // Each position's previous position holding the same byte (-1: none).
    std::vector<int64_t> previous(buffer.size());
    int64_t last[256];
    for (int64_t& l : last) l = -1;
    for (size_t i = 0; i < buffer.size(); ++i) {
        previous[i] = last[buffer[i]];
        last[buffer[i]] = int64_t(i);
    }
    BitWriter bits(out);
    size_t p = window;
    while (p < buffer.size()) {
        const size_t max_length = std::min(lookahead, buffer.size() - p);
        size_t best_length = 0;
        size_t best_position = 0;
        for (int64_t candidate = previous[p]; candidate >= int64_t(p - window); candidate = previous[size_t(candidate)]) {
            const size_t c = size_t(candidate);
            size_t length = 1;
            while (length < max_length && buffer[c + length] == buffer[p + length]) ++length;
            if (length > best_length) {
                best_length = length;
                best_position = c;
                if (length == max_length) break;
            }
        }
        if (best_length > break_even) {
            bits.put(0, 1);
            bits.put(uint32_t(p - best_position - 1), window_sz2);
            bits.put(uint32_t(best_length - 1), lookahead_sz2);
            p += best_length;
        } else {
            bits.put(1, 1);
            bits.put(buffer[p], 8);
            ++p;
        }
    }
    return out;
}
