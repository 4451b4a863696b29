#include "board/screenshots.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace sim {

namespace {
constexpr int kBackScale = 4;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
}  // namespace

Picture back_panel_picture(const Board& board) {
    const std::vector<uint8_t> grey = board.back_panel.image();
    Picture p;
    p.width = Ssd1320Model::kWidth * kBackScale;
    p.height = Ssd1320Model::kHeight * kBackScale;
    p.rgb.assign(size_t(p.width) * size_t(p.height) * 3, 0);
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const uint8_t level = grey[size_t(y / kBackScale) * Ssd1320Model::kWidth + size_t(x / kBackScale)];
            uint8_t* px = &p.rgb[(size_t(y) * size_t(p.width) + size_t(x)) * 3];
            // The panel's white is slightly warm.
            px[0] = uint8_t(level * 17);
            px[1] = uint8_t(level * 17 * 96 / 100);
            px[2] = uint8_t(level * 17 * 85 / 100);
        }
    }
    return p;
}

namespace {
// The colour a person sees of each LED: r, g, b per pixel, the light of its grey level at the
// current gain its chips are set to (configuration 2's igain, 255 = full), brought back through
// the inverse of the firmware's gamma.
std::vector<uint8_t> matrix_colours(const LedChainModel& chain, bool lit) {
    const std::vector<uint16_t> grey = chain.grey();
    std::vector<uint8_t> out(grey.size(), 0);
    if (!lit) return out;
    for (size_t i = 0; i < grey.size(); ++i) {
        const double gain = double((chain.config(2, int(i % 3)) >> 1) & 0xFF) / 255.0;
        out[i] = uint8_t(std::lround(255.0 * std::pow(double(grey[i]) / 65535.0 * gain, 0.35)));
    }
    return out;
}
}  // namespace

std::string front_matrix_terminal(const LedChainModel& chain, bool lit) {
    const std::vector<uint8_t> colours = matrix_colours(chain, lit);
    std::string out;
    char cell[64];
    for (int row = 0; row < LedChainModel::kHeight; row += 2) {
        for (int column = 0; column < LedChainModel::kWidth; ++column) {
            const uint8_t* top = &colours[(size_t(row) * LedChainModel::kWidth + size_t(column)) * 3];
            const uint8_t* bottom = &colours[(size_t(row + 1) * LedChainModel::kWidth + size_t(column)) * 3];
            std::snprintf(cell, sizeof cell, "\033[38;2;%u;%u;%um\033[48;2;%u;%u;%um\u2580", top[0], top[1], top[2], bottom[0],
                          bottom[1], bottom[2]);
            out += cell;
        }
        out += "\033[0m\n";
    }
    return out;
}

Picture front_matrix_picture(const LedChainModel& chain, bool lit) {
    constexpr int kPitch = 12, kRadius = 5;
    const std::vector<uint8_t> colours = matrix_colours(chain, lit);
    Picture p;
    p.width = LedChainModel::kWidth * kPitch;
    p.height = LedChainModel::kHeight * kPitch;
    p.rgb.assign(size_t(p.width) * size_t(p.height) * 3, 0);
    for (int row = 0; row < LedChainModel::kHeight; ++row) {
        for (int column = 0; column < LedChainModel::kWidth; ++column) {
            const uint8_t* colour = &colours[(size_t(row) * LedChainModel::kWidth + size_t(column)) * 3];
            const int cx = column * kPitch + kPitch / 2, cy = row * kPitch + kPitch / 2;
            for (int y = cy - kRadius; y < cy + kRadius; ++y) {
                for (int x = cx - kRadius; x < cx + kRadius; ++x) {
                    const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
                    if (dx * dx + dy * dy > double(kRadius * kRadius)) continue;
                    std::memcpy(&p.rgb[(size_t(y) * size_t(p.width) + size_t(x)) * 3], colour, 3);
                }
            }
        }
    }
    return p;
}

bool encode_png(const Picture& picture, std::string* png_bytes, std::string* error) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_write_struct(&png, &info);
        *error = "libpng could not start";
        return false;
    }
    png_bytes->clear();
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        *error = "libpng failed encoding a picture";
        return false;
    }
    png_set_write_fn(
        png, png_bytes,
        [](png_structp p, png_bytep data, png_size_t size) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), size);
        },
        [](png_structp) {});
    png_set_IHDR(png, info, png_uint_32(picture.width), png_uint_32(picture.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < picture.height; ++y) {
        png_write_row(png, const_cast<png_bytep>(&picture.rgb[size_t(y) * size_t(picture.width) * 3]));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool write_png(const std::filesystem::path& path, const Picture& picture, std::string* error) {
    std::string bytes;
    if (!encode_png(picture, &bytes, error)) return false;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        *error = "cannot write " + path.string();
        return false;
    }
    return true;
}

bool read_png(const std::filesystem::path& path, Picture* picture, std::string* error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        *error = "not a PNG: " + path.string();
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    picture->width = int(image.width);
    picture->height = int(image.height);
    picture->rgb.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, picture->rgb.data(), 0, nullptr)) {
        *error = image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

std::string screenshot_name(const char* panel, uint64_t cycles) {
    char text[64];
    std::snprintf(text, sizeof text, "%s-%011.3fms.png", panel, double(cycles) / double(kCyclesPerMs));
    return text;
}

}  // namespace sim
