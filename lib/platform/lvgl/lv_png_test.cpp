// The PNG decoder against libpng on pictures made here in every colour type and bit depth, and
// on damaged files, which must end in an error and never in a read outside the input.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "kora/core/memmgr_heap.h"
#include "lvgl.h"
#include "testing/runtime.h"

using sim::testing::Runtime;

namespace {

struct Made {
    std::vector<uint8_t> file;
};

void write_to(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// A w x h picture of random samples; palettes of up to 7 colours, the first three partly transparent.
std::vector<uint8_t> make_png(int w, int h, int color_type, int depth, bool trns, uint32_t seed, int filter = PNG_ALL_FILTERS) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &file, write_to, nullptr);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, 0, filter);
    const int palette_size = depth < 3 ? 1 << depth : 7;
    if (color_type == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[7];
        for (auto& c : palette) c = png_color{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        png_set_PLTE(png, info, palette, palette_size);
        if (trns) {
            png_byte alpha[3] = {0, 100, 200};
            png_set_tRNS(png, info, alpha, palette_size < 3 ? palette_size : 3, nullptr);
        }
    } else if (trns) {
        png_color_16 key{};
        key.gray = key.red = 1;
        key.green = 2;
        key.blue = 3;
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    const int channels = color_type == 0 ? 1 : color_type == 2 ? 3 : color_type == 3 ? 1 : color_type == 4 ? 2 : 4;
    const size_t row_bytes = (size_t(w) * channels * depth + 7) / 8;
    std::vector<uint8_t> row(row_bytes);
    for (int y = 0; y < h; ++y) {
        for (size_t i = 0; i < row_bytes; ++i) row[i] = uint8_t(rng());
        if (color_type == PNG_COLOR_TYPE_PALETTE) {
            // Indices within the palette.
            for (int x = 0; x < w; ++x) {
                const int bit = x * depth;
                const int index = int(rng() % palette_size);
                if (depth == 8) row[size_t(x)] = uint8_t(index);
                else {
                    const int shift = 8 - depth - bit % 8;
                    row[size_t(bit / 8)] = uint8_t((row[size_t(bit / 8)] & ~(((1 << depth) - 1) << shift)) | (index << shift));
                }
            }
        }
        if (trns && y == 0 && color_type == PNG_COLOR_TYPE_RGB && depth == 8) std::memcpy(row.data(), "\x01\x02\x03", 3);
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return file;
}

struct Reader {
    const std::vector<uint8_t>* file;
    size_t pos;
};
void read_from(png_structp png, png_bytep data, png_size_t size) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    std::memcpy(data, r->file->data() + r->pos, size);
    r->pos += size;
}

// libpng's reading of the same file as blue, green, red, alpha bytes (16-bit samples cut to
// their high byte, small samples scaled up, transparency as alpha).
std::vector<uint8_t> libpng_bgra(const std::vector<uint8_t>& file, int* w, int* h) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Reader reader{&file, 0};
    png_set_read_fn(png, &reader, read_from);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_bgr(png);
    png_read_update_info(png, info);
    *w = int(png_get_image_width(png, info));
    *h = int(png_get_image_height(png, info));
    std::vector<uint8_t> pixels(size_t(*w * *h * 4));
    std::vector<png_bytep> rows(static_cast<size_t>(*h));
    for (int y = 0; y < *h; ++y) rows[size_t(y)] = pixels.data() + size_t(y * *w * 4);
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return pixels;
}

struct Decoded {
    lv_png_result_t result = LV_PNG_OK;
    bool handed_out = false;  // a buffer came back
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> pixels;
    size_t heap_lost = 0;  // device heap not given back once the picture is freed
};

// Decodes each file on the device heap (the decoder is firmware code).
std::vector<Decoded> decode_all(const std::vector<std::vector<uint8_t>>& files) {
    static const std::vector<std::vector<uint8_t>>* in;
    static std::vector<Decoded>* out;
    std::vector<Decoded> decoded;
    in = &files;
    out = &decoded;
    Runtime rt;
    rt.run([] {
        for (const auto& file : *in) {
            // An exact-size copy on the device heap, so a read past its end is caught.
            const size_t free_before = xPortGetFreeHeapSize();
            auto* copy = static_cast<uint8_t*>(malloc(file.size()));
            std::memcpy(copy, file.data(), file.size());
            lv_draw_buf_t* buf = nullptr;
            Decoded d;
            d.result = lv_png_decode(copy, file.size(), &buf);
            d.handed_out = buf != nullptr;
            if (buf != nullptr) {
                d.w = buf->w, d.h = buf->h;
                d.pixels.assign(buf->data, buf->data + buf->data_size);
                lv_draw_buf_destroy(buf);
            }
            free(copy);
            d.heap_lost = free_before - xPortGetFreeHeapSize();
            out->push_back(d);
        }
    });
    return decoded;
}

TEST(Png, EveryColourTypeAndDepthDecodesAsLibpngReadsIt) {
    struct Kind {
        int color_type, depth;
        bool trns;
    } kinds[] = {
        {PNG_COLOR_TYPE_GRAY, 1, false}, {PNG_COLOR_TYPE_GRAY, 2, false},  {PNG_COLOR_TYPE_GRAY, 4, false},
        {PNG_COLOR_TYPE_GRAY, 8, true},  {PNG_COLOR_TYPE_GRAY, 16, false}, {PNG_COLOR_TYPE_RGB, 8, true},
        {PNG_COLOR_TYPE_RGB, 16, false}, {PNG_COLOR_TYPE_PALETTE, 1, false}, {PNG_COLOR_TYPE_PALETTE, 4, true},
        {PNG_COLOR_TYPE_PALETTE, 8, true}, {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false}, {PNG_COLOR_TYPE_GRAY_ALPHA, 16, false},
        {PNG_COLOR_TYPE_RGB_ALPHA, 8, false}, {PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
    };
    std::vector<std::vector<uint8_t>> files;
    for (size_t i = 0; i < std::size(kinds); ++i) {
        // Odd sizes: rows that end inside a byte; one picture per filter type among them.
        const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH, PNG_ALL_FILTERS};
        files.push_back(make_png(13 + int(i), 7 + int(i % 5), kinds[i].color_type, kinds[i].depth, kinds[i].trns, uint32_t(i),
                                 filters[i % std::size(filters)]));
    }
    const std::vector<Decoded> decoded = decode_all(files);
    ASSERT_EQ(decoded.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "colour type " << kinds[i].color_type << ", depth " << kinds[i].depth);
        int w = 0, h = 0;
        const std::vector<uint8_t> expected = libpng_bgra(files[i], &w, &h);
        ASSERT_EQ(decoded[i].result, LV_PNG_OK);
        EXPECT_EQ(decoded[i].w, uint32_t(w));
        EXPECT_EQ(decoded[i].h, uint32_t(h));
        EXPECT_EQ(decoded[i].pixels, expected);
    }
}

TEST(Png, DamagedFilesEndInAnError) {
    const std::vector<uint8_t> good = make_png(20, 10, PNG_COLOR_TYPE_RGB, 8, false, 7);
    auto with = [&](auto change) {
        std::vector<uint8_t> f = good;
        change(f);
        return f;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        lv_png_result_t result;
    } cases[] = {
        {"not a PNG", with([](auto& f) { f[1] = 'Q'; }), LV_PNG_NOT_PNG},
        {"header CRC", with([](auto& f) { f[29] ^= 1; }), LV_PNG_BAD_CHUNK},
        {"cut in the pixels", with([](auto& f) { f.resize(f.size() / 2); }), LV_PNG_BAD_CHUNK},
        {"chunk longer than the file", with([](auto& f) { f[33] = 0x7F; }), LV_PNG_BAD_CHUNK},
        {"only the signature", with([](auto& f) { f.resize(8); }), LV_PNG_BAD_CHUNK},
        {"interlaced", make_png(1, 1, PNG_COLOR_TYPE_RGB, 8, false, 1), LV_PNG_UNSUPPORTED},
        {"larger than the limit", make_png(300, 300, PNG_COLOR_TYPE_GRAY, 1, false, 2), LV_PNG_TOO_LARGE},
    };
    // Interlace flag set by hand, with the header's CRC made right again.
    std::vector<uint8_t>& interlaced = cases[5].file;
    interlaced[28] = 1;
    const uint32_t crc = uint32_t(::crc32(0, interlaced.data() + 12, 17));
    interlaced[29] = uint8_t(crc >> 24), interlaced[30] = uint8_t(crc >> 16), interlaced[31] = uint8_t(crc >> 8), interlaced[32] = uint8_t(crc);
    std::vector<std::vector<uint8_t>> files;
    for (const Case& c : cases) files.push_back(c.file);
    // Damaged compressed data with right CRCs: every byte of the pixel chunk flipped in turn.
    const size_t idat = 33 + 8;
    const uint32_t idat_length = uint32_t(good[33]) << 24 | uint32_t(good[34]) << 16 | uint32_t(good[35]) << 8 | good[36];
    for (uint32_t k = 0; k < idat_length; ++k) {
        std::vector<uint8_t> f = good;
        f[idat + k] ^= 0x5A;
        const uint32_t c = uint32_t(::crc32(0, f.data() + 37, idat_length + 4));
        const size_t at = idat + idat_length;
        f[at] = uint8_t(c >> 24), f[at + 1] = uint8_t(c >> 16), f[at + 2] = uint8_t(c >> 8), f[at + 3] = uint8_t(c);
        files.push_back(f);
    }
    const std::vector<Decoded> decoded = decode_all(files);
    ASSERT_EQ(decoded.size(), files.size());
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(decoded[i].result, cases[i].result) << cases[i].name;
    // A failed decode hands out nothing and leaves no memory behind.
    for (size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].handed_out, decoded[i].result == LV_PNG_OK) << "file " << i;
        EXPECT_EQ(decoded[i].heap_lost, 0u) << "file " << i;
    }
    // A flipped byte either still decodes to a picture of the right size or is an error; never a crash.
    for (size_t i = std::size(cases); i < decoded.size(); ++i) {
        if (decoded[i].result == LV_PNG_OK) EXPECT_EQ(decoded[i].pixels.size(), 20u * 10u * 4u);
        else EXPECT_EQ(decoded[i].result, LV_PNG_BAD_DATA);
    }
}

}  // namespace
