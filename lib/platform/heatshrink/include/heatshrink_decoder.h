// LZSS decoder for heatshrink streams: the decoder API of the heatshrink library (dynamic
// allocation), with its names, return codes and streaming semantics, written from the format.
//
// A stream is a string of bits, most significant first: tag 1 + 8 bits is a literal byte; tag
// 0 + W bits of index + L bits of count is a copy of count + 1 bytes from index + 1 bytes back
// in a window of 2^W bytes that starts out as zeros. There is no end marker: input that ends
// inside a symbol is dropped.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HSDR_SINK_OK = 0,
    HSDR_SINK_FULL = 1,
    HSDR_SINK_ERROR_NULL = -1,
} HSD_sink_res;

typedef enum {
    HSDR_POLL_EMPTY = 0,
    HSDR_POLL_MORE = 1,
    HSDR_POLL_ERROR_NULL = -1,
    HSDR_POLL_ERROR_UNKNOWN = -2,
} HSD_poll_res;

typedef enum {
    HSDR_FINISH_DONE = 0,
    HSDR_FINISH_MORE = 1,
    HSDR_FINISH_ERROR_NULL = -1,
} HSD_finish_res;

typedef struct heatshrink_decoder heatshrink_decoder;

// Null for parameters it cannot work with: input_buffer_size 0, window_sz2 outside 4..15,
// lookahead_sz2 below 3 or not below window_sz2. The decoder starts reset.
heatshrink_decoder* heatshrink_decoder_alloc(uint16_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2);
void heatshrink_decoder_free(heatshrink_decoder* hsd);
// Window back to zeros, buffered input and any partly read symbol dropped.
void heatshrink_decoder_reset(heatshrink_decoder* hsd);
// Copies as much of `in_buf` as fits; FULL (with 0 taken) only when nothing fits. Buffered input
// is released only once poll has used all of it.
HSD_sink_res heatshrink_decoder_sink(heatshrink_decoder* hsd, const uint8_t* in_buf, size_t size, size_t* input_size);
// Decodes into `out_buf`: MORE when it filled the buffer, EMPTY when it needs more input.
HSD_poll_res heatshrink_decoder_poll(heatshrink_decoder* hsd, uint8_t* out_buf, size_t out_buf_size, size_t* output_size);
// MORE while buffered input or a copy is unfinished; DONE otherwise (also when the input ended
// inside a symbol). Changes nothing.
HSD_finish_res heatshrink_decoder_finish(heatshrink_decoder* hsd);

#ifdef __cplusplus
}
#endif
