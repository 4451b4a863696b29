// The streaming decoder of compressed archives: a heatshrink (LZSS) stream read from any source
// in requests of exact sizes, forward only.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef enum : uint8_t {
    CompressTypeHeatshrink = 0,
} CompressType;

typedef struct {
    uint16_t window_sz2;
    uint16_t lookahead_sz2;
    uint16_t input_buffer_sz;  // the staging buffer's and the decoder's input buffer's size
} CompressConfigHeatshrink;

// Fills `buffer` with up to `size` compressed bytes; 0 when the input is exhausted.
typedef int32_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

typedef struct CompressStreamDecoder CompressStreamDecoder;

// Null when the decoder refuses the configuration (window outside 4..15, lookahead below 3 or
// not below the window, input buffer size 0): compressed data from the card names them.
CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config, CompressIoCallback read_cb,
                                                     void* read_context);
void compress_stream_decoder_free(CompressStreamDecoder* instance);
// Exactly `data_out_size` decompressed bytes, or false (the input ended first, or the decoder
// failed); the position moves only on success.
bool compress_stream_decoder_read(CompressStreamDecoder* instance, uint8_t* data_out, size_t data_out_size);
// Forward only (a position behind the current one is a fatal check).
bool compress_stream_decoder_seek(CompressStreamDecoder* instance, size_t position);
// Back to the start of the decompressed stream; the caller repositions the compressed source.
bool compress_stream_decoder_rewind(CompressStreamDecoder* instance);
// Decompressed bytes delivered so far.
size_t compress_stream_decoder_position(const CompressStreamDecoder* instance);
