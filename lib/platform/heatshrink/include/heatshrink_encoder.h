// LZSS encoder producing heatshrink streams (host tools only): greedy, at every position the
// longest match in the last 2^W bytes (a history that starts as zeros), the nearest one among
// equals, taken when it is longer than (1 + W + L) / 8 bytes — so its streams are those of the
// heatshrink encoder with its search index, and any heatshrink decoder reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The stream for `size` bytes of `data`; empty for W outside 4..15 or L outside 3..W-1.
std::vector<uint8_t> heatshrink_encode(const uint8_t* data, size_t size, uint8_t window_sz2, uint8_t lookahead_sz2);
