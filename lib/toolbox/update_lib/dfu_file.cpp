#include "toolbox/update_lib/dfu_file.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/check.h"
#include "kora/core/log.h"
#include "kora_hal/kora_hal_flash.h"

const DfuValidationParams hlx_dfu_params = {0x0483, 0xDF11, 0xFFFF};

namespace {

constexpr const char* kTag = "DfuFile";
constexpr size_t kPrefixSize = kDfuPrefixSize;
constexpr size_t kSuffixSize = kDfuSuffixSize;
constexpr size_t kTargetPrefixSize = kDfuTargetPrefixSize;
constexpr size_t kElementHeaderSize = kDfuElementHeaderSize;
constexpr uint16_t kBcdDfu = 0x011A;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

bool read_exact(File* file, void* buffer, size_t size) { return storage_file_read(file, buffer, size) == size; }

void progress(const DfuUpdateTask* task, uint8_t percent) {
    if (task->progress_cb != nullptr) task->progress_cb(percent, task->context);
}

DfuUpdateBlockResult perform_element(const DfuUpdateTask* task, File* file, uint32_t address, uint32_t size) {
    kora_check(task != nullptr);
    progress(task, 0);
    // An empty element carries nothing to place anywhere.
    if (size == 0) {
        progress(task, 100);
        return UpdateBlockResult_Skipped;
    }
    const size_t page_size = kora_hal_flash_get_page_size();
    if (address % page_size != 0) return UpdateBlockResult_Failed;
    // The element must lie inside the file: its data is card input.
    if (storage_file_tell(file) + size > storage_file_size(file)) return UpdateBlockResult_Failed;
    // An element past 0xFFFFFFFF names no memory; one with a single end where the writer may go
    // would leave a cut image: both fail the walk. Only an element with neither end there (for
    // another memory) is skipped.
    const uint64_t last = uint64_t(address) + size - 1;
    if (last > UINT32_MAX) return UpdateBlockResult_Failed;
    const bool first_ok = task->address_cb == nullptr || task->address_cb(address);
    const bool last_ok = task->address_cb == nullptr || task->address_cb(size_t(last));
    if (first_ok != last_ok) return UpdateBlockResult_Failed;
    if (!first_ok) {
        // Inside the file (checked above), so the seek lands at the element's end.
        if (!storage_file_seek(file, size, false)) return UpdateBlockResult_Failed;
        progress(task, 100);
        KORA_LOG_W(kTag, "Update task address callback failed for element at 0x%08lX, size %lu, skipping",
                   static_cast<unsigned long>(address), static_cast<unsigned long>(size));
        return UpdateBlockResult_Skipped;
    }
    auto* buffer = static_cast<uint8_t*>(malloc(page_size));
    KORA_LOG_D(kTag, "Processing update element at 0x%08lX, size %lu", static_cast<unsigned long>(address),
               static_cast<unsigned long>(size));
    uint32_t offset = 0;
    while (offset < size) {
        const uint32_t want = size - offset < page_size ? size - offset : uint32_t(page_size);
        const size_t got = storage_file_read(file, buffer, want);
        if (got == 0) break;
        const int16_t page = kora_hal_flash_get_page_number(size_t(address) + offset);
        if (page < 0 || page > 255) break;
        if (!task->task_cb(uint8_t(page), buffer, uint16_t(got))) break;
        offset += uint32_t(got);
        progress(task, uint8_t(uint64_t(offset) * 100 / size));
    }
    free(buffer);
    return offset == size ? UpdateBlockResult_OK : UpdateBlockResult_Failed;
}

}  // namespace

DfuCrcResult dfu_file_check_crc(File* file, FileCrcProgressCb progress_cb, void* context) {
    uint32_t crc = 0;
    if (!crc32_calc_file(file, progress_cb, context, &crc)) return DfuCrcReadError;
    return crc == 0xFFFFFFFFu ? DfuCrcMatch : DfuCrcMismatch;
}

bool dfu_file_validate_crc(File* file, FileCrcProgressCb progress_cb, void* context) {
    return dfu_file_check_crc(file, progress_cb, context) == DfuCrcMatch;
}

uint8_t dfu_file_validate_headers(File* file, const DfuValidationParams* params) {
    kora_check(file != nullptr && storage_file_is_open(file));
    kora_check(params != nullptr);
    if (!storage_file_seek(file, 0, true)) return 0;
    const uint32_t size = uint32_t(storage_file_size(file));
    uint8_t prefix[kPrefixSize];
    if (size < kPrefixSize + kSuffixSize || !read_exact(file, prefix, sizeof prefix)) return 0;
    if (memcmp(prefix, "DfuSe", 5) != 0 || prefix[5] != 1 || !dfu_layout_image_size_ok(le32(prefix + 6), size)) return 0;
    uint8_t suffix[kSuffixSize];
    if (!storage_file_seek(file, size - kSuffixSize, true) || !read_exact(file, suffix, sizeof suffix)) return 0;
    if (suffix[11] != kSuffixSize || le16(suffix + 6) != kBcdDfu) return 0;
    if (le16(suffix + 4) != params->vendor || le16(suffix + 2) != params->product || le16(suffix + 0) != params->device) {
        return 0;
    }
    return prefix[10];
}

DfuLayoutReport dfu_file_validate_structure(File* file, uint8_t targets) {
    kora_check(file != nullptr && storage_file_is_open(file));
    const DfuFlashWindow flash = {uint32_t(kora_hal_flash_get_base()), uint32_t(kora_hal_flash_get_free_end_address()),
                                  uint32_t(kora_hal_flash_get_page_size())};
    auto read_at = [](void* context, uint32_t offset, void* buffer, uint32_t length) {
        File* f = static_cast<File*>(context);
        return storage_file_seek(f, offset, true) && read_exact(f, buffer, length);
    };
    return dfu_layout_check(uint32_t(storage_file_size(file)), targets, &flash, read_at, file);
}

bool dfu_file_process_targets(const DfuUpdateTask* task, File* file, uint8_t targets) {
    kora_check(task != nullptr && task->task_cb != nullptr && file != nullptr);
    if (!storage_file_seek(file, kPrefixSize, true)) return false;
    for (uint8_t t = 0; t < targets; ++t) {
        uint8_t target_prefix[kTargetPrefixSize];
        if (!read_exact(file, target_prefix, sizeof target_prefix)) return false;
        const uint32_t elements = le32(target_prefix + 270);
        for (uint32_t e = 0; e < elements; ++e) {
            uint8_t header[kElementHeaderSize];
            if (!read_exact(file, header, sizeof header)) return false;
            if (perform_element(task, file, le32(header), le32(header + 4)) == UpdateBlockResult_Failed) return false;
        }
    }
    return true;
}
