// The PNG decoder: chunks with their CRCs, the zlib stream (inflate: stored, fixed and dynamic
// Huffman blocks), the five row filters, every colour type and bit depth, palettes with tRNS.
// Every length and index from the file is checked before it is used.
#include <stdlib.h>
#include <string.h>

#include "lv_internal.h"

namespace {

// Checked on each side before width and height are multiplied, so the product stays at or below
// 4096 * 4096 = 16,777,216 and cannot wrap in 32 bits.
constexpr uint32_t kMaxSide = 4096;
// Pictures on these displays are small; a larger one would only exhaust the device heap.
constexpr uint32_t kMaxPixels = 65536;

// Big-endian read. The casts come before the shifts because a byte of 0x80 or more shifted left by
// 24 would not fit a signed int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Bitwise reflected CRC-32. The inversion on entry and exit means a previous result can be passed
// as crc to continue over the next piece of data.
uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The subtraction turns the low bit into a mask, 0 or all ones, so the polynomial is
        // applied only when a 1 is shifted out.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// ---- inflate ----

struct Bits {
    const uint8_t* data;
    size_t size;
    size_t pos;  // in bits
    bool overrun;

    // Takes bits from the low end of each byte and puts the first one read in bit 0 of the result.
    // Past the end it returns 0 and sets overrun, which is never cleared, so callers may read
    // several fields and test the flag once. Asking for 0 bits gives 0.
    uint32_t get(uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (pos / 8 >= size) {
                overrun = true;
                return 0;
            }
            v |= uint32_t((data[pos / 8] >> (pos % 8)) & 1u) << i;
            ++pos;
        }
        return v;
    }
};

// A canonical Huffman code: symbols ordered by code length, counts per length.
struct Huffman {
    uint16_t count[16];
    uint16_t symbol[320];
};

// Fills the table from one code length per symbol, where 0 means the symbol is unused. Lengths
// must be below 16 and n at most 320, the sizes of the two arrays. An incomplete code is accepted;
// decode returns -1 for bit patterns it leaves unassigned.
bool build(Huffman* h, const uint8_t* lengths, uint32_t n) {
    memset(h->count, 0, sizeof(h->count));
    for (uint32_t i = 0; i < n; ++i) ++h->count[lengths[i]];
    h->count[0] = 0;
    int32_t left = 1;
    for (int len = 1; len < 16; ++len) {
        // left is the number of codes still free at this length. Three symbols of length 1 give 1
        // * 2 - 3 = -1, so the set is rejected.
        left = left * 2 - h->count[len];
        if (left < 0) return false;  // more codes than the lengths allow
    }
    uint16_t offs[16];
    offs[1] = 0;
    // offs[len] is where the symbols of that length begin in symbol[]. The loop below advances it,
    // leaving symbols of equal length in ascending order.
    for (int len = 1; len < 15; ++len) offs[len + 1] = uint16_t(offs[len] + h->count[len]);
    for (uint32_t i = 0; i < n; ++i) {
        if (lengths[i] != 0) h->symbol[offs[lengths[i]]++] = uint16_t(i);
    }
    return true;
}

// Reads a code bit by bit, first being the lowest code of the current length and index its place
// in symbol[]. With lengths {1, 2, 2}, the bits 1, 0 miss at length 1 (1 - 1 is not below 0), then
// first is 2 and code is 2, giving symbol[1 + 0] = 1. Returns -1 when input ends or no code
// matches.
int decode(Bits* b, const Huffman* h) {
    int32_t code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
        code |= int32_t(b->get(1));
        if (b->overrun) return -1;
        const int32_t count = h->count[len];
        if (code - count < first) return h->symbol[index + (code - first)];
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -1;
}

struct Out {
    uint8_t* data;
    size_t size;
    size_t pos;
};

// Length symbol 257 + i means kLenBase[i] plus kLenExtra[i] more bits: symbol 265 is i = 8, so 11
// plus one bit, a length of 11 or 12. The distance tables pair up in the same way.
constexpr uint16_t kLenBase[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Decodes one block's symbols into out until end-of-block symbol 256, the only successful exit.
// Back references may reach into earlier blocks, because out holds everything written so far.
bool codes(Bits* b, Out* out, const Huffman* lit, const Huffman* dist) {
    for (;;) {
        int sym = decode(b, lit);
        if (sym < 0) return false;
        if (sym < 256) {
            if (out->pos >= out->size) return false;
            out->data[out->pos++] = uint8_t(sym);
        } else if (sym == 256) {
            return true;
        } else {
            sym -= 257;
            // The fixed code also has symbols 286 and 287, which have no entry in the length
            // tables.
            if (sym >= 29) return false;
            const uint32_t len = kLenBase[sym] + b->get(kLenExtra[sym]);
            const int d = decode(b, dist);
            if (d < 0 || d >= 30 || b->overrun) return false;
            const uint32_t distance = kDistBase[d] + b->get(kDistExtra[d]);
            // The distance may not reach before the first output byte, and the room left is
            // compared by subtraction, which cannot wrap because pos never exceeds size.
            if (b->overrun || distance > out->pos || out->size - out->pos < len) return false;
            // Must go byte by byte and forwards, since source and target may overlap: distance 1
            // with length 5 repeats the last byte five times, reading bytes this loop has just
            // written.
            for (uint32_t i = 0; i < len; ++i, ++out->pos) out->data[out->pos] = out->data[out->pos - distance];
        }
    }
}

bool inflate(const uint8_t* data, size_t size, Out* out) {
    // The two-byte zlib header must name method 8 (deflate), be a multiple of 31 as a big-endian
    // number, and not ask for a preset dictionary. For example 0x78 0x9C is 30876 = 31 * 996.
    if (size < 2 || (data[0] & 0x0F) != 8 || ((data[0] << 8) | data[1]) % 31 != 0 || (data[1] & 0x20) != 0) return false;
    Bits b{data + 2, size - 2, 0, false};
    // One allocation holds both tables, so free(lit) releases dist too. Failures inside the loop
    // break out instead of returning, to reach that free.
    auto* lit = static_cast<Huffman*>(malloc(sizeof(Huffman) * 2));
    if (lit == nullptr) return false;
    Huffman* dist = lit + 1;
    bool ok = true, last = false;
    while (ok && !last) {
        last = b.get(1) != 0;
        const uint32_t type = b.get(2);
        if (b.overrun) {
            ok = false;
        } else if (type == 0) {
            // Stored data starts on a byte boundary, so the rest of the current byte is skipped:
            // position 3 becomes 8, and 8 stays 8.
            b.pos = (b.pos + 7) & ~size_t(7);
            const size_t at = b.pos / 8;
            if (at + 4 > b.size) { ok = false; break; }
            const uint32_t len = b.data[at] | uint32_t(b.data[at + 1]) << 8;
            const uint32_t nlen = b.data[at + 2] | uint32_t(b.data[at + 3]) << 8;
            // The second 16-bit field must be the complement of the length. Both the input left
            // and the output room are checked before the copy.
            if ((len ^ 0xFFFFu) != nlen || at + 4 + len > b.size || out->size - out->pos < len) { ok = false; break; }
            memcpy(out->data + out->pos, b.data + at + 4, len);
            out->pos += len;
            b.pos = (at + 4 + len) * 8;
        } else if (type == 1) {
            uint8_t lengths[320];
            for (int i = 0; i < 144; ++i) lengths[i] = 8;
            for (int i = 144; i < 256; ++i) lengths[i] = 9;
            for (int i = 256; i < 280; ++i) lengths[i] = 7;
            for (int i = 280; i < 288; ++i) lengths[i] = 8;
            build(lit, lengths, 288);
            for (int i = 0; i < 30; ++i) lengths[i] = 5;
            build(dist, lengths, 30);
            ok = codes(&b, out, lit, dist);
        } else if (type == 2) {
            // These reads must stay in this order, as each one advances the bit position. ncode is
            // at most 19, the size of kOrder.
            const uint32_t nlen = b.get(5) + 257, ndist = b.get(5) + 1, ncode = b.get(4) + 4;
            static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
            uint8_t lengths[320] = {};
            for (uint32_t i = 0; i < ncode; ++i) lengths[kOrder[i]] = uint8_t(b.get(3));
            // lit temporarily holds the code that describes the code lengths. It is rebuilt as the
            // literal table once those lengths are read, so lengths can be overwritten while
            // decoding.
            if (b.overrun || nlen > 286 || ndist > 30 || !build(lit, lengths, 19)) { ok = false; break; }
            uint32_t index = 0;
            // Literal and distance lengths form one sequence, and a repeat may cross from one into
            // the other. At most 286 + 30 = 316 entries are written.
            while (ok && index < nlen + ndist) {
                const int sym = decode(&b, lit);
                if (sym < 0) { ok = false; break; }
                if (sym < 16) {
                    lengths[index++] = uint8_t(sym);
                    continue;
                }
                uint8_t value = 0;
                uint32_t repeat;
                // Symbol 16 repeats the previous length 3 to 6 times, so it cannot come first.
                // Symbols 17 and 18 write runs of 3 to 10 and 11 to 138 zeros.
                if (sym == 16) {
                    if (index == 0) { ok = false; break; }
                    value = lengths[index - 1];
                    repeat = 3 + b.get(2);
                } else if (sym == 17) {
                    repeat = 3 + b.get(3);
                } else {
                    repeat = 11 + b.get(7);
                }
                if (b.overrun || index + repeat > nlen + ndist) { ok = false; break; }
                while (repeat-- != 0) lengths[index++] = value;
            }
            // The breaks above leave only the inner loop.
            if (!ok) break;
            uint8_t dist_lengths[30];
            memcpy(dist_lengths, lengths + nlen, ndist);
            // Without a code for symbol 256 the block could never end, so that is refused before
            // decoding.
            ok = lengths[256] != 0 && build(lit, lengths, nlen) && build(dist, dist_lengths, ndist) && codes(&b, out, lit, dist);
        } else {
            ok = false;
        }
    }
    free(lit);
    return ok && !b.overrun;
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For a = 10, b = 20, c =
// 12 the estimate is 18 and the distances are 8, 2 and 6, so b is returned. The sums are done in
// int so they do not wrap.
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = int(a) + int(b) - int(c);
    const int pa = abs(p - int(a)), pb = abs(p - int(b)), pc = abs(p - int(c));
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

}  // namespace

// Collects and checks the chunks, inflates the joined IDAT data, undoes the row filters, then
// converts to ARGB8888. *result stays null unless LV_PNG_OK is returned, and then the caller owns
// the buffer.
extern "C" lv_png_result_t lv_png_decode(const uint8_t* data, size_t size, lv_draw_buf_t** result) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    *result = nullptr;
    if (data == nullptr || size < 8 || memcmp(data, kSignature, 8) != 0) return LV_PNG_NOT_PNG;
    uint32_t width = 0, height = 0;
    uint8_t depth = 0, color_type = 0;
    uint8_t palette[256][4];
    uint32_t palette_size = 0;
    bool have_header = false, have_end = false;
    uint16_t trns_key[3] = {0, 0, 0};
    bool have_key = false;
    uint8_t* idat = nullptr;
    size_t idat_size = 0;
    lv_png_result_t res = LV_PNG_OK;
    size_t pos = 8;
    while (res == LV_PNG_OK && !have_end) {
        // Length, type and CRC take 12 bytes around the body. Together with the length check
        // below, this keeps pos from passing size, so the subtraction never wraps.
        if (size - pos < 12) { res = LV_PNG_BAD_CHUNK; break; }
        const uint32_t length = be32(data + pos);
        const uint8_t* type = data + pos + 4;
        if (length > size - pos - 12) { res = LV_PNG_BAD_CHUNK; break; }
        const uint8_t* body = data + pos + 8;
        // The CRC covers the type and the body but not the length field.
        if (crc32(type, length + 4) != be32(body + length)) { res = LV_PNG_BAD_CHUNK; break; }
        if (memcmp(type, "IHDR", 4) == 0) {
            if (length != 13 || have_header) { res = LV_PNG_BAD_CHUNK; break; }
            width = be32(body);
            height = be32(body + 4);
            depth = body[8];
            color_type = body[9];
            if (body[10] != 0 || body[11] != 0) { res = LV_PNG_UNSUPPORTED; break; }
            if (body[12] != 0) { res = LV_PNG_UNSUPPORTED; break; }  // interlaced
            const bool valid = (color_type == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
                               (color_type == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8)) ||
                               ((color_type == 2 || color_type == 4 || color_type == 6) && (depth == 8 || depth == 16));
            if (!valid) { res = LV_PNG_UNSUPPORTED; break; }
            if (width == 0 || height == 0) { res = LV_PNG_BAD_CHUNK; break; }
            if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) { res = LV_PNG_TOO_LARGE; break; }
            have_header = true;
        } else if (!have_header) {
            res = LV_PNG_BAD_CHUNK;
        } else if (memcmp(type, "PLTE", 4) == 0) {
            if (length % 3 != 0 || length / 3 > 256 || length == 0) { res = LV_PNG_BAD_CHUNK; break; }
            palette_size = length / 3;
            for (uint32_t i = 0; i < palette_size; ++i) {
                palette[i][0] = body[3 * i], palette[i][1] = body[3 * i + 1], palette[i][2] = body[3 * i + 2], palette[i][3] = 255;
            }
        } else if (memcmp(type, "tRNS", 4) == 0) {
            if (color_type == 3) {
                // palette_size is 0 until PLTE is read, so a non-empty tRNS ahead of it is
                // rejected. Entries beyond a shorter tRNS keep the alpha of 255 set by PLTE.
                if (length > palette_size) { res = LV_PNG_BAD_CHUNK; break; }
                for (uint32_t i = 0; i < length; ++i) palette[i][3] = body[i];
            } else if (color_type == 0 && length == 2) {
                // The key stays at the file's own bit depth and is later compared with unscaled
                // samples.
                trns_key[0] = uint16_t(body[0] << 8 | body[1]);
                have_key = true;
            } else if (color_type == 2 && length == 6) {
                for (int i = 0; i < 3; ++i) trns_key[i] = uint16_t(body[2 * i] << 8 | body[2 * i + 1]);
                have_key = true;
            } else {
                res = LV_PNG_BAD_CHUNK;
            }
        } else if (memcmp(type, "IDAT", 4) == 0) {
            // IDAT bodies are joined because the zlib stream may be split anywhere between them.
            // The extra byte keeps the requested size above zero for an empty chunk, and idat
            // remains owned here if realloc fails.
            auto* grown = static_cast<uint8_t*>(realloc(idat, idat_size + length + 1));
            if (grown == nullptr) { res = LV_PNG_NO_MEMORY; break; }
            idat = grown;
            memcpy(idat + idat_size, body, length);
            idat_size += length;
        } else if (memcmp(type, "IEND", 4) == 0) {
            have_end = true;
        } else if ((type[0] & 0x20) == 0) {
            res = LV_PNG_UNSUPPORTED;  // a critical chunk this decoder does not know
        }
        pos += 12 + size_t(length);
    }
    if (res == LV_PNG_OK && (idat == nullptr || (color_type == 3 && palette_size == 0))) res = LV_PNG_BAD_CHUNK;

    const uint32_t channels = color_type == 0 ? 1 : color_type == 2 ? 3 : color_type == 3 ? 1 : color_type == 4 ? 2 : 4;
    const uint32_t bits_per_pixel = channels * depth;
    // Rows are padded to whole bytes: 10 pixels of 1 bit take 2 bytes.
    const size_t row_bytes = (size_t(width) * bits_per_pixel + 7) / 8;
    // Rounded up, so pixels smaller than a byte use the previous byte as their left neighbour.
    const uint32_t bpp = (bits_per_pixel + 7) / 8;  // filter distance
    uint8_t* raw = nullptr;
    if (res == LV_PNG_OK) {
        // Each row has one extra byte for its filter type. The inflated data must fill this size
        // exactly; less or more is bad data.
        Out out{nullptr, (row_bytes + 1) * height, 0};
        raw = static_cast<uint8_t*>(malloc(out.size));
        out.data = raw;
        if (raw == nullptr) res = LV_PNG_NO_MEMORY;
        else if (!inflate(idat, idat_size, &out) || out.pos != out.size) res = LV_PNG_BAD_DATA;
    }
    free(idat);
    if (res == LV_PNG_OK) {
        // Undo the filters in place: each row's filtered bytes follow its filter type byte.
        for (uint32_t y = 0; y < height && res == LV_PNG_OK; ++y) {
            uint8_t* row = raw + y * (row_bytes + 1);
            const uint8_t filter = row[0];
            uint8_t* cur = row + 1;
            // Rows are handled top to bottom, so the previous one is already unfiltered, as the
            // filters require. Neighbours outside the picture count as 0.
            const uint8_t* prev = y > 0 ? raw + (y - 1) * (row_bytes + 1) + 1 : nullptr;
            for (size_t i = 0; i < row_bytes; ++i) {
                const uint8_t a = i >= bpp ? cur[i - bpp] : 0;
                const uint8_t b = prev != nullptr ? prev[i] : 0;
                const uint8_t c = prev != nullptr && i >= bpp ? prev[i - bpp] : 0;
                switch (filter) {
                case 0: break;
                case 1: cur[i] = uint8_t(cur[i] + a); break;
                case 2: cur[i] = uint8_t(cur[i] + b); break;
                // The sum is an int, so it can reach 510 before halving without losing its top
                // bit.
                case 3: cur[i] = uint8_t(cur[i] + ((a + b) >> 1)); break;
                case 4: cur[i] = uint8_t(cur[i] + paeth(a, b, c)); break;
                // This break leaves only the switch; the row loop stops on res.
                default: res = LV_PNG_BAD_DATA; break;
                }
            }
        }
    }
    if (res == LV_PNG_OK) {
        lv_draw_buf_t* buf = lv_draw_buf_create(width, height, LV_COLOR_FORMAT_ARGB8888, LV_STRIDE_AUTO);
        if (buf == nullptr || buf->data == nullptr) {
            lv_draw_buf_destroy(buf);
            res = LV_PNG_NO_MEMORY;
        } else {
            const uint32_t max_sample = (1u << depth) - 1;
            for (uint32_t y = 0; y < height; ++y) {
                const uint8_t* row = raw + y * (row_bytes + 1) + 1;
                // Rows are placed by the buffer's stride, which may be larger than width * 4.
                uint8_t* dst = buf->data + y * buf->stride;
                for (uint32_t x = 0; x < width; ++x) {
                    // Sample k of this pixel, full value and scaled to 8 bits.
                    auto sample = [&](uint32_t k, uint16_t* full) -> uint8_t {
                        const size_t bit = (size_t(x) * channels + k) * depth;
                        uint32_t v;
                        if (depth == 16) v = uint32_t(row[bit / 8] << 8 | row[bit / 8 + 1]);
                        else if (depth == 8) v = row[bit / 8];
                        else v = (row[bit / 8] >> (8 - depth - bit % 8)) & max_sample;
                        if (full != nullptr) *full = uint16_t(v);
                        // Scaling maps the largest sample to 255: at depth 2, the value 2 becomes
                        // 2 * 255 / 3 = 170. At 16 bits the high byte is kept.
                        return depth == 16 ? uint8_t(v >> 8) : uint8_t(v * 255 / max_sample);
                    };
                    uint8_t r, g, b, a = 255;
                    uint16_t f0, f1, f2;
                    if (color_type == 3) {
                        uint16_t index;
                        // Only the unscaled value is an index; the scaled return value is ignored.
                        sample(0, &index);
                        if (index >= palette_size) {
                            r = g = b = a = 0;  // outside the palette: transparent
                        } else {
                            r = palette[index][0], g = palette[index][1], b = palette[index][2], a = palette[index][3];
                        }
                    } else if (color_type == 0 || color_type == 4) {
                        r = g = b = sample(0, &f0);
                        if (color_type == 4) a = sample(1, nullptr);
                        else if (have_key && f0 == trns_key[0]) a = 0;
                    } else {
                        r = sample(0, &f0), g = sample(1, &f1), b = sample(2, &f2);
                        if (color_type == 6) a = sample(3, nullptr);
                        else if (have_key && f0 == trns_key[0] && f1 == trns_key[1] && f2 == trns_key[2]) a = 0;
                    }
                    // ARGB8888 is stored in memory as blue, green, red, alpha.
                    dst[4 * x] = b, dst[4 * x + 1] = g, dst[4 * x + 2] = r, dst[4 * x + 3] = a;
                }
            }
            *result = buf;
        }
    }
    free(raw);
    return res;
}
