#include "heatshrink_decoder.h"

#include <stdlib.h>
#include <string.h>

namespace {

enum class Step : uint8_t {
    Tag,       // expects the tag bit
    Literal,   // expects 8 bits of a literal
    Index,     // expects W bits of a back-reference's index
    Count,     // expects L bits of its count
    Copy,      // copying a back-reference out
};

}  // namespace

struct heatshrink_decoder {
    uint16_t input_capacity;
    uint16_t input_size;   // bytes held
    uint16_t input_index;  // next byte to read
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
    Step step;
    uint8_t current_byte;  // the byte bits are taken from
    uint8_t bit_mask;      // next bit of current_byte; 0: take a new byte
    uint16_t field_bits;   // bits still wanted for the field being read
    uint32_t field;        // the field read so far
    uint32_t distance;     // of the back-reference being copied
    uint32_t remaining;    // bytes of it still to copy
    uint32_t head;         // window position of the next output byte
    uint8_t* window;       // 2^window_sz2 bytes
    uint8_t* input;        // input_capacity bytes
};

namespace {

// The next bit, or -1 when the held input is used up.
int next_bit(heatshrink_decoder* d) {
    if (d->bit_mask == 0) {
        if (d->input_index == d->input_size) return -1;
        d->current_byte = d->input[d->input_index++];
        d->bit_mask = 0x80;
    }
    const int bit = (d->current_byte & d->bit_mask) != 0;
    d->bit_mask = uint8_t(d->bit_mask >> 1);
    return bit;
}

// Reads the rest of the current field; false when input ran out first (the bits read so far stay).
bool read_field(heatshrink_decoder* d) {
    while (d->field_bits > 0) {
        const int bit = next_bit(d);
        if (bit < 0) return false;
        d->field = (d->field << 1) | uint32_t(bit);
        --d->field_bits;
    }
    return true;
}

void start_field(heatshrink_decoder* d, Step step, uint16_t bits) {
    d->step = step;
    d->field_bits = bits;
    d->field = 0;
}

void emit(heatshrink_decoder* d, uint8_t byte, uint8_t* out, size_t* produced) {
    out[(*produced)++] = byte;
    d->window[d->head] = byte;
    d->head = (d->head + 1) & ((1u << d->window_sz2) - 1);
}

}  // namespace

heatshrink_decoder* heatshrink_decoder_alloc(uint16_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2) {
    if (input_buffer_size == 0 || window_sz2 < 4 || window_sz2 > 15 || lookahead_sz2 < 3 ||
        lookahead_sz2 >= window_sz2) {
        return nullptr;
    }
    auto* d = static_cast<heatshrink_decoder*>(malloc(sizeof(heatshrink_decoder)));
    if (d == nullptr) return nullptr;
    d->window = static_cast<uint8_t*>(malloc(size_t(1) << window_sz2));
    d->input = static_cast<uint8_t*>(malloc(input_buffer_size));
    if (d->window == nullptr || d->input == nullptr) {
        free(d->window);
        free(d->input);
        free(d);
        return nullptr;
    }
    d->input_capacity = input_buffer_size;
    d->window_sz2 = window_sz2;
    d->lookahead_sz2 = lookahead_sz2;
    heatshrink_decoder_reset(d);
    return d;
}

void heatshrink_decoder_free(heatshrink_decoder* hsd) {
    if (hsd == nullptr) return;
    free(hsd->window);
    free(hsd->input);
    free(hsd);
}

void heatshrink_decoder_reset(heatshrink_decoder* hsd) {
    if (hsd == nullptr) return;
    memset(hsd->window, 0, size_t(1) << hsd->window_sz2);
    hsd->input_size = 0;
    hsd->input_index = 0;
    hsd->bit_mask = 0;
    hsd->current_byte = 0;
    hsd->distance = 0;
    hsd->remaining = 0;
    hsd->head = 0;
    start_field(hsd, Step::Tag, 1);
}

HSD_sink_res heatshrink_decoder_sink(heatshrink_decoder* hsd, const uint8_t* in_buf, size_t size, size_t* input_size) {
    if (hsd == nullptr || in_buf == nullptr || input_size == nullptr) return HSDR_SINK_ERROR_NULL;
    const size_t room = size_t(hsd->input_capacity) - hsd->input_size;
    if (room == 0) {
        *input_size = 0;
        return HSDR_SINK_FULL;
    }
    const size_t taken = size < room ? size : room;
    memcpy(hsd->input + hsd->input_size, in_buf, taken);
    hsd->input_size = uint16_t(hsd->input_size + taken);
    *input_size = taken;
    return HSDR_SINK_OK;
}

HSD_poll_res heatshrink_decoder_poll(heatshrink_decoder* hsd, uint8_t* out_buf, size_t out_buf_size, size_t* output_size) {
    if (hsd == nullptr || out_buf == nullptr || output_size == nullptr) return HSDR_POLL_ERROR_NULL;
    *output_size = 0;
    const uint32_t mask = (1u << hsd->window_sz2) - 1;
    for (;;) {
        if (*output_size == out_buf_size) return HSDR_POLL_MORE;
        switch (hsd->step) {
            case Step::Tag:
                if (!read_field(hsd)) break;
                if (hsd->field != 0) {
                    start_field(hsd, Step::Literal, 8);
                } else {
                    start_field(hsd, Step::Index, hsd->window_sz2);
                }
                continue;
            case Step::Literal:
                if (!read_field(hsd)) break;
                emit(hsd, uint8_t(hsd->field), out_buf, output_size);
                start_field(hsd, Step::Tag, 1);
                continue;
            case Step::Index:
                if (!read_field(hsd)) break;
                hsd->distance = hsd->field + 1;
                start_field(hsd, Step::Count, hsd->lookahead_sz2);
                continue;
            case Step::Count:
                if (!read_field(hsd)) break;
                hsd->remaining = hsd->field + 1;
                hsd->step = Step::Copy;
                continue;
            case Step::Copy:
                // Byte by byte: a copy longer than its distance repeats a pattern.
                while (hsd->remaining > 0 && *output_size < out_buf_size) {
                    const uint8_t byte = hsd->window[(hsd->head - hsd->distance) & mask];
                    emit(hsd, byte, out_buf, output_size);
                    --hsd->remaining;
                }
                if (hsd->remaining == 0) start_field(hsd, Step::Tag, 1);
                continue;
            default:
                return HSDR_POLL_ERROR_UNKNOWN;
        }
        // Input used up: release it all for the next sink; a partial symbol stays in the fields.
        hsd->input_size = 0;
        hsd->input_index = 0;
        return HSDR_POLL_EMPTY;
    }
}

HSD_finish_res heatshrink_decoder_finish(heatshrink_decoder* hsd) {
    if (hsd == nullptr) return HSDR_FINISH_ERROR_NULL;
    if (hsd->input_index < hsd->input_size) return HSDR_FINISH_MORE;
    if (hsd->step == Step::Copy && hsd->remaining > 0) return HSDR_FINISH_MORE;
    return HSDR_FINISH_DONE;
}
