// The LZSS decoder against the reference encoder's streams, its API's semantics, and the tools'
// encoder against the decoder and the reference streams.
#include "heatshrink_decoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "heatshrink_encoder.h"
#include "sim/simulation.h"

namespace {

using Bytes = std::vector<uint8_t>;
const std::filesystem::path kVectors = std::filesystem::path(TORVANE_VECTORS_DIR) / "heatshrink";

// Yields an empty vector when the file cannot be opened, so callers that depend on the content
// check sizes or counts themselves.
Bytes read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The decoder is firmware: it allocates from the device heap, so it runs on a simulated device.
void on_device(std::function<void()> body) {
    // A body that ends in any way other than returning fails the test here, with the simulation's
    // message.
    sim::Simulation s;
    const auto r = s.run(std::move(body));
    EXPECT_EQ(r.outcome, sim::Outcome::Returned) << r.message;
}

// Decodes `stream` fed `piece` bytes at a time, polling into `out_chunk`-byte buffers.
Bytes decode(const Bytes& stream, uint8_t w, uint8_t l, size_t piece, size_t out_chunk, uint16_t input_size = 256) {
    // Alternates sink and poll until the whole stream is fed and the decoder reports nothing
    // pending. `piece` may exceed `input_size`: sink then takes only what fits and `at` advances
    // by that amount.
    Bytes out;
    heatshrink_decoder* d = heatshrink_decoder_alloc(input_size, w, l);
    if (d == nullptr) {
        ADD_FAILURE() << "alloc refused " << int(w) << "," << int(l);
        return out;
    }
    std::vector<uint8_t> buffer(out_chunk);
    size_t at = 0;
    for (;;) {
        if (at < stream.size()) {
            size_t taken = 0;
            const size_t n = std::min(piece, stream.size() - at);
            EXPECT_GE(heatshrink_decoder_sink(d, stream.data() + at, n, &taken), 0);
            at += taken;
        }
        HSD_poll_res polled;
        // Polls until the decoder stops reporting MORE. EMPTY means it has released its input
        // buffer, so the next sink has room again; stopping earlier could leave the buffer full.
        do {
            size_t produced = 0;
            polled = heatshrink_decoder_poll(d, buffer.data(), buffer.size(), &produced);
            EXPECT_GE(polled, 0);
            out.insert(out.end(), buffer.begin(), buffer.begin() + produced);
        } while (polled == HSDR_POLL_MORE);
        // DONE alone is not the end: a decoder that has merely used up the current piece reports
        // it too, so all input must have been fed first. An empty stream leaves on the first pass.
        if (at == stream.size() && heatshrink_decoder_finish(d) == HSDR_FINISH_DONE) break;
    }
    heatshrink_decoder_free(d);
    return out;
}

// One encoded stream, the file it must decode to, and the window and lookahead sizes it was
// encoded with.
struct Vector {
    std::string file;
    std::string original;
    uint8_t w, l;
    bool reference_encoder;  // made by the reference encoder with its search index (W <= 14)
};

std::vector<Vector> vectors() {
    std::vector<Vector> list;
    const std::pair<const char*, const char*> originals[] = {{"empty", "empty.bin"}, {"one", "one.bin"},
                                                            {"rep100", "rep100.bin"}, {"zeros100", "zeros100.bin"},
                                                            {"text", "text.txt"},   {"random", "random.bin"},
                                                            {"assets", "assets.tar"}};
    const std::pair<int, int> parameters[] = {{4, 3}, {8, 4}, {10, 5}, {11, 4}, {13, 6}, {14, 7}, {15, 8}, {15, 14}};
    for (const auto& [base, original] : originals) {
        for (const auto& [w, l] : parameters) {
            const std::string name = std::string(base) + ".w" + std::to_string(w) + "l" + std::to_string(l);
            for (const char* suffix : {".hs", ".fix.hs"}) {
                // Not every combination needs to be on disk. Names look like "rep100.w8l4.hs", and
                // only those found are listed, so callers must guard against a list that is too
                // short.
                if (std::filesystem::exists(kVectors / (name + suffix))) {
                    // Streams with the ".fix.hs" suffix or W 15 serve for decoding only; the
                    // encoder's output is not compared with them.
                    list.push_back({name + suffix, original, uint8_t(w), uint8_t(l), w <= 14 && std::string(suffix) == ".hs"});
                }
            }
        }
    }
    return list;
}

TEST(Heatshrink, EveryReferenceStreamDecodesToItsOriginal) {
    // Static so that the lambda can use it without a capture.
    static std::vector<Vector> list;
    list = vectors();
    // Without this minimum, a wrong directory would give an empty list and the loop below would
    // pass having checked nothing.
    ASSERT_GE(list.size(), 60u) << "vectors not found in " << kVectors;
    on_device([] {
        for (const Vector& v : list) {
            const Bytes stream = read(kVectors / v.file);
            const Bytes original = read(kVectors / v.original);
            EXPECT_EQ(decode(stream, v.w, v.l, 4096, 4096), original) << v.file;
            // Input split at every byte, output in small pieces: long copies span polls.
            if (stream.size() < 20000) EXPECT_EQ(decode(stream, v.w, v.l, 1, 7, 3), original) << v.file << " in pieces";
        }
    });
}

TEST(Heatshrink, ContainerFormCarriesTheSameStream) {
    on_device([] {
        for (const char* name : {"rep100.w8l4", "text.w10l5", "assets.w13l6"}) {
            const Bytes container = read(kVectors / (std::string(name) + ".hsds"));
            const Bytes stream = read(kVectors / (std::string(name) + ".hs"));
            // Seven header bytes precede the stream: the four checked below and three that are
            // skipped. A shorter file would make the iterator arithmetic invalid, so the body
            // stops here.
            ASSERT_GE(container.size(), 7u);
            EXPECT_EQ(Bytes(container.begin(), container.begin() + 4), (Bytes{'H', 'S', 'D', 'S'}));
            EXPECT_EQ(Bytes(container.begin() + 7, container.end()), stream) << name;
        }
    });
}

TEST(Heatshrink, DecoderApi) {
    on_device([] {
        // Parameters it works with, and those it refuses.
        for (auto [w, l] : {std::pair{4, 3}, {8, 7}, {15, 14}}) {
            heatshrink_decoder* d = heatshrink_decoder_alloc(16, uint8_t(w), uint8_t(l));
            EXPECT_NE(d, nullptr) << w << "," << l;
            heatshrink_decoder_free(d);
        }
        // In order: L equal to W twice, L below 3, W below 4 (with L also too small), and W above
        // 15.
        for (auto [w, l] : {std::pair{4, 4}, {8, 8}, {8, 2}, {3, 2}, {16, 8}}) {
            EXPECT_EQ(heatshrink_decoder_alloc(16, uint8_t(w), uint8_t(l)), nullptr) << w << "," << l;
        }
        EXPECT_EQ(heatshrink_decoder_alloc(0, 8, 4), nullptr);

        heatshrink_decoder* d = heatshrink_decoder_alloc(4, 8, 4);
        EXPECT_EQ(heatshrink_decoder_finish(d), HSDR_FINISH_DONE);  // fresh
        // For W 8, L 4. The first four bytes hold the literal 'a', a copy of 16 from distance 1,
        // and the start of another copy whose count is cut after one bit.
        const uint8_t rep100[] = {0xb0, 0x80, 0x3c, 0x01, 0xe0, 0x0f, 0x00, 0x78, 0x03, 0xc0, 0x1e, 0x00, 0x20};
        size_t taken = 0;
        EXPECT_EQ(heatshrink_decoder_sink(d, rep100, sizeof rep100, &taken), HSDR_SINK_OK);
        EXPECT_EQ(taken, 4u);  // partial copy into the 4-byte buffer
        // Nothing has been polled yet, so the four held bytes still fill the buffer.
        EXPECT_EQ(heatshrink_decoder_sink(d, rep100 + 4, 9, &taken), HSDR_SINK_FULL);
        EXPECT_EQ(taken, 0u);
        EXPECT_EQ(heatshrink_decoder_finish(d), HSDR_FINISH_MORE);
        uint8_t out[10];
        size_t produced = 0;
        // The literal and 9 bytes of the copy fill the output, leaving 7 bytes of the copy
        // pending.
        EXPECT_EQ(heatshrink_decoder_poll(d, out, sizeof out, &produced), HSDR_POLL_MORE);
        EXPECT_EQ(produced, 10u);
        // A zero-sized buffer counts as already full, so poll answers MORE without decoding
        // anything.
        EXPECT_EQ(heatshrink_decoder_poll(d, out, 0, &produced), HSDR_POLL_MORE);
        EXPECT_EQ(produced, 0u);
        EXPECT_EQ(heatshrink_decoder_sink(nullptr, rep100, 1, &taken), HSDR_SINK_ERROR_NULL);
        EXPECT_EQ(heatshrink_decoder_poll(d, nullptr, 1, &produced), HSDR_POLL_ERROR_NULL);
        EXPECT_EQ(heatshrink_decoder_finish(nullptr), HSDR_FINISH_ERROR_NULL);
        heatshrink_decoder_free(d);

        // Bytes after the real end decode as more data; a cut stream decodes to a prefix.
        // "A", then from the appended ones a copy of 16 (D 4, N 16) and a literal 0xFF.
        const Bytes one_plus = {0xa0, 0x80, 0xff, 0xff};
        const Bytes more = decode(one_plus, 8, 4, 4, 64);
        // 'A' takes 9 bits, and the 7 zero bits after it, padding in the original stream, become
        // the start of the copy. That gives 1 + 16 + 1 bytes; the last bit left over is a tag
        // without its literal and is dropped.
        ASSERT_EQ(more.size(), 18u);
        EXPECT_EQ(more.front(), 'A');
        EXPECT_EQ(more.back(), 0xFF);
        const Bytes text = read(kVectors / "text.w10l5.hs");
        const Bytes cut(text.begin(), text.begin() + 6000);
        const Bytes original = read(kVectors / "text.txt");
        // The cut stream must give exactly the first 19109 bytes of the text: a symbol broken off
        // at the end adds no output.
        EXPECT_EQ(decode(cut, 10, 5, 256, 256), Bytes(original.begin(), original.begin() + 19109));
    });
}

TEST(Heatshrink, EncoderMatchesTheReferenceAndRoundTrips) {
    static std::vector<Vector> list;
    list = vectors();
    for (const Vector& v : list) {
        if (!v.reference_encoder) continue;
        const Bytes original = read(kVectors / v.original);
        // Compares the encoded bytes themselves, so a different but equally decodable choice of
        // matches also fails.
        EXPECT_EQ(heatshrink_encode(original.data(), original.size(), v.w, v.l), read(kVectors / v.file)) << v.file;
    }
    // Every parameter pair the decoder accepts reads the encoder's output back.
    static Bytes sample;
    // The sample is 6000 bytes of text followed by 3000 random ones, so it mixes repetitive data
    // with data that offers few matches. random.bin must hold at least 3000 bytes.
    sample = read(kVectors / "text.txt");
    sample.resize(6000);
    const Bytes random = read(kVectors / "random.bin");
    sample.insert(sample.end(), random.begin(), random.begin() + 3000);
    on_device([] {
        for (uint8_t w = 4; w <= 15; ++w) {
            // L runs from 3 to W - 1, which makes 78 pairs, from (4, 3) to (15, 14).
            for (uint8_t l = 3; l < w; ++l) {
                const Bytes encoded = heatshrink_encode(sample.data(), sample.size(), w, l);
                EXPECT_EQ(decode(encoded, w, l, 512, 333), sample) << int(w) << "," << int(l);
            }
        }
    });
    // The encoder signals a refused W by an empty result, not an error code; the sample is not
    // empty, so the two cannot be confused here.
    EXPECT_TRUE(heatshrink_encode(sample.data(), sample.size(), 16, 8).empty());
}

}  // namespace
