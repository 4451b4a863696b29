#include "toolbox/crc32_calc.h"

#include <stdlib.h>

#include "kora/core/check.h"
#include "kora_hal/kora_hal_cortex.h"

namespace {

// Reflected polynomial 0xEDB88320, one entry per nibble value.
constexpr uint32_t crc_table[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
    0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
};

constexpr size_t kChunk = 512;

}  // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    if (size == 0) return crc;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = bytes[i];
        crc = crc_table[(crc ^ b) & 0xF] ^ (crc >> 4);
        crc = crc_table[(crc ^ (b >> 4)) & 0xF] ^ (crc >> 4);
    }
    kora_hal_cortex_work_done(KoraHalCortexWorkCrc32, uint32_t(size));
    return ~crc;
}

bool crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context, uint32_t* crc) {
    kora_check(file != nullptr && storage_file_is_open(file));
    kora_check(crc != nullptr);
    *crc = 0;
    // The card can fail under an open file at any moment: from here on a failure is the file's.
    if (!storage_file_seek(file, 0, true)) return false;
    auto* buffer = static_cast<uint8_t*>(malloc(kChunk));
    const uint64_t size = storage_file_size(file);
    uint64_t position = 0;
    uint32_t value = 0;
    while (position < size) {
        const size_t n = storage_file_read(file, buffer, kChunk);
        if (n == 0) break;
        position += n;
        if (progress_cb != nullptr && position % kChunk == 0) progress_cb(uint8_t(position * 100 / size), context);
        value = crc32_calc_buffer(value, buffer, n);
    }
    free(buffer);
    if (position < size) return false;
    *crc = value;
    return true;
}
