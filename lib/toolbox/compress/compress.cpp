#include "toolbox/compress/compress.h"

#include <stdlib.h>
#include <string.h>

#include "heatshrink_decoder.h"
#include "kora/core/check.h"

struct CompressStreamDecoder {
    heatshrink_decoder* decoder;
    size_t stream_position;
    size_t decode_buffer_size;
    size_t decode_buffer_position;
    uint8_t* decode_buffer;
    CompressIoCallback read_cb;
    void* read_context;
};

namespace {

bool decode_chunk(CompressStreamDecoder* sd, uint8_t* out, size_t size) {
    size_t remaining = size;
    bool can_read = true;
    for (;;) {
        // Decode into what is left of the request.
        HSD_poll_res polled;
        do {
            size_t produced = 0;
            polled = heatshrink_decoder_poll(sd->decoder, out, remaining, &produced);
            if (polled < 0) return false;
            out += produced;
            remaining -= produced;
            if (polled == HSDR_POLL_MORE && remaining == 0) return true;
        } while (polled == HSDR_POLL_MORE);
        if (remaining == 0) return true;
        // The decoder needs input: stage more from the source, then feed it.
        bool fed = false;
        if (can_read && sd->decode_buffer_position < sd->decode_buffer_size) {
            const int32_t got = sd->read_cb(sd->read_context, sd->decode_buffer + sd->decode_buffer_position,
                                            sd->decode_buffer_size - sd->decode_buffer_position);
            if (got <= 0) {
                can_read = false;
            } else {
                sd->decode_buffer_position += size_t(got);
            }
        }
        while (sd->decode_buffer_position > 0) {
            size_t taken = 0;
            const HSD_sink_res sunk = heatshrink_decoder_sink(sd->decoder, sd->decode_buffer, sd->decode_buffer_position, &taken);
            if (sunk < 0) return false;
            if (taken > 0) {
                fed = true;
                memmove(sd->decode_buffer, sd->decode_buffer + taken, sd->decode_buffer_position - taken);
                sd->decode_buffer_position -= taken;
            }
            if (sunk == HSDR_SINK_FULL) break;
        }
        // Nothing new for the decoder and nothing more to come: the data ended before the request.
        if (!fed && !can_read) return false;
    }
}

}  // namespace

CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config, CompressIoCallback read_cb,
                                                     void* read_context) {
    kora_check(type == CompressTypeHeatshrink);
    kora_check(config != nullptr && read_cb != nullptr);
    const auto* c = static_cast<const CompressConfigHeatshrink*>(config);
    if (c->window_sz2 > 255 || c->lookahead_sz2 > 255) return nullptr;
    heatshrink_decoder* decoder =
        heatshrink_decoder_alloc(c->input_buffer_sz, uint8_t(c->window_sz2), uint8_t(c->lookahead_sz2));
    if (decoder == nullptr) return nullptr;
    auto* sd = static_cast<CompressStreamDecoder*>(malloc(sizeof(CompressStreamDecoder)));
    sd->decoder = decoder;
    sd->decode_buffer_size = c->input_buffer_sz;
    sd->decode_buffer = static_cast<uint8_t*>(malloc(c->input_buffer_sz));
    sd->read_cb = read_cb;
    sd->read_context = read_context;
    return sd;
}

void compress_stream_decoder_free(CompressStreamDecoder* instance) {
    kora_check(instance != nullptr);
    heatshrink_decoder_free(instance->decoder);
    free(instance->decode_buffer);
    free(instance);
}

bool compress_stream_decoder_read(CompressStreamDecoder* instance, uint8_t* data_out, size_t data_out_size) {
    kora_check(instance != nullptr && data_out != nullptr);
    if (!decode_chunk(instance, data_out, data_out_size)) return false;
    instance->stream_position += data_out_size;
    return true;
}

bool compress_stream_decoder_seek(CompressStreamDecoder* instance, size_t position) {
    kora_check(instance != nullptr);
    kora_check(position >= instance->stream_position, "backward seek in a compressed stream");
    if (position == instance->stream_position) return true;
    auto* scratch = static_cast<uint8_t*>(malloc(instance->decode_buffer_size));
    bool ok = true;
    while (ok && instance->stream_position < position) {
        const size_t left = position - instance->stream_position;
        ok = compress_stream_decoder_read(instance, scratch, left < instance->decode_buffer_size ? left : instance->decode_buffer_size);
    }
    free(scratch);
    return ok;
}

bool compress_stream_decoder_rewind(CompressStreamDecoder* instance) {
    kora_check(instance != nullptr);
    heatshrink_decoder_reset(instance->decoder);
    instance->stream_position = 0;
    instance->decode_buffer_position = 0;
    return true;
}

size_t compress_stream_decoder_position(const CompressStreamDecoder* instance) {
    kora_check(instance != nullptr);
    return instance->stream_position;
}
