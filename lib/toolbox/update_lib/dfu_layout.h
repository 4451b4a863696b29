// The structure of a DfuSe image, proven in one pass that writes nothing: the target and element
// counts and sizes use up exactly the bytes between the prefix and the suffix, and the elements
// that would be written start on a page, reach only pages the 8-bit page number can name, and
// never share a page; an element with one part in flash and another outside it is refused, not
// skipped. The writing walk trusts the file only after this pass said yes, so a lying
// header can never cost the firmware already in flash.
//
// Self-contained (no runtime, no storage): the device reads through its storage handle, the
// package builder through a byte string, and both get the same verdict.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr uint32_t kDfuPrefixSize = 11;
inline constexpr uint32_t kDfuSuffixSize = 16;
inline constexpr uint32_t kDfuTargetPrefixSize = 274;
inline constexpr uint32_t kDfuElementHeaderSize = 8;
// Pages the 8-bit page argument of the writer can name.
inline constexpr uint32_t kDfuReachablePages = 256;

typedef enum : uint8_t {
    DfuLayoutOk = 0,
    DfuLayoutReadError,      // the file could not be read
    DfuLayoutTruncated,      // a target prefix or an element runs into the suffix
    DfuLayoutTrailingData,   // bytes left over between the last element and the suffix
    DfuLayoutUnaligned,      // an element does not start on a page boundary
    DfuLayoutUnreachable,    // an element in flash reaches a page the page number cannot name
    DfuLayoutOverlap,        // two elements in flash share a page
    DfuLayoutNothingToWrite, // no element lies in flash
    DfuLayoutAcrossFlashEdge, // an element lies partly in flash and partly outside it
    DfuLayoutAddressWraps,   // an element runs past the end of the 32-bit address space
} DfuLayoutResult;

// The flash the writer may touch: [base, end), in pages of `page_size` from `base`.
typedef struct {
    uint32_t base;
    uint32_t end;
    uint32_t page_size;
} DfuFlashWindow;

// Reads `length` bytes at `offset`; false when they cannot all be read.
typedef bool (*DfuLayoutReadCb)(void* context, uint32_t offset, void* buffer, uint32_t length);

typedef struct {
    DfuLayoutResult result;
    uint32_t offset;         // where the walk stopped (the element or target at fault)
    uint32_t in_flash;       // elements that will be written
    uint32_t outside_flash;  // elements that will be skipped (wholly outside the window)
    uint32_t bytes;          // bytes that will be written
} DfuLayoutReport;

inline const char* dfu_layout_result_text(DfuLayoutResult result) {
    switch (result) {
        case DfuLayoutOk: return "ok";
        case DfuLayoutReadError: return "read error";
        case DfuLayoutTruncated: return "an element or target runs into the suffix";
        case DfuLayoutTrailingData: return "bytes left between the last element and the suffix";
        case DfuLayoutUnaligned: return "an element does not start on a flash page";
        case DfuLayoutUnreachable: return "an element reaches a flash page above page 255";
        case DfuLayoutOverlap: return "two elements share a flash page";
        case DfuLayoutNothingToWrite: return "no element lies in flash";
        case DfuLayoutAcrossFlashEdge: return "an element lies partly outside the flash";
        case DfuLayoutAddressWraps: return "an element runs past address 0xFFFFFFFF";
    }
    return "unknown";
}

// Where a non-empty element of `size` bytes at `address` lies against the flash window. Only an
// element wholly outside is meant for another memory and may be skipped; one with an end on each
// side of an edge of the flash would leave a cut image, and one past 0xFFFFFFFF names no memory.
typedef enum : uint8_t {
    DfuElementInFlash,
    DfuElementOutsideFlash,
    DfuElementAcrossFlashEdge,
    DfuElementWraps,
} DfuElementPlace;

inline DfuElementPlace dfu_layout_element_place(const DfuFlashWindow* flash, uint32_t address, uint32_t size) {
    const uint64_t last = uint64_t(address) + size - 1;
    if (size == 0 || last > 0xFFFFFFFFull) return size == 0 ? DfuElementOutsideFlash : DfuElementWraps;
    if (address >= flash->base && last < flash->end) return DfuElementInFlash;
    if (last < flash->base || address >= flash->end) return DfuElementOutsideFlash;
    return DfuElementAcrossFlashEdge;
}

// Accepts both sizes found in the prefix's DFUImageSize: the file without its suffix (what the
// format describes) and the whole file (what some packers write).
inline bool dfu_layout_image_size_ok(uint32_t image_size, uint32_t file_size) {
    return image_size == file_size - kDfuSuffixSize || image_size == file_size;
}

// Walks `targets` targets of a file of `file_size` bytes (at least prefix + suffix).
inline DfuLayoutReport dfu_layout_check(uint32_t file_size, uint8_t targets, const DfuFlashWindow* flash,
                                        DfuLayoutReadCb read, void* context) {
    DfuLayoutReport report = {DfuLayoutOk, kDfuPrefixSize, 0, 0, 0};
    auto stop = [&report](DfuLayoutResult result) {
        report.result = result;
        return report;
    };
    auto le32 = [](const uint8_t* p) {
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    };
    if (file_size < kDfuPrefixSize + kDfuSuffixSize) return stop(DfuLayoutTruncated);
    const uint32_t image_end = file_size - kDfuSuffixSize;
    uint8_t used[kDfuReachablePages / 8] = {};
    uint32_t& at = report.offset;  // invariant: at <= image_end
    for (uint32_t t = 0; t < targets; ++t) {
        if (image_end - at < kDfuTargetPrefixSize) return stop(DfuLayoutTruncated);
        uint8_t count_bytes[4];
        if (!read(context, at + 270, count_bytes, sizeof count_bytes)) return stop(DfuLayoutReadError);
        const uint32_t elements = le32(count_bytes);
        at += kDfuTargetPrefixSize;
        for (uint32_t e = 0; e < elements; ++e) {
            if (image_end - at < kDfuElementHeaderSize) return stop(DfuLayoutTruncated);
            uint8_t header[kDfuElementHeaderSize];
            if (!read(context, at, header, sizeof header)) return stop(DfuLayoutReadError);
            const uint32_t address = le32(header);
            const uint32_t size = le32(header + 4);
            if (image_end - at - kDfuElementHeaderSize < size) return stop(DfuLayoutTruncated);
            if (size == 0) {
                at += kDfuElementHeaderSize;
                continue;
            }
            if (address % flash->page_size != 0) return stop(DfuLayoutUnaligned);
            const DfuElementPlace place = dfu_layout_element_place(flash, address, size);
            if (place == DfuElementWraps) return stop(DfuLayoutAddressWraps);
            if (place == DfuElementAcrossFlashEdge) return stop(DfuLayoutAcrossFlashEdge);
            if (place == DfuElementOutsideFlash) {
                ++report.outside_flash;
            } else {
                const uint32_t first_page = (address - flash->base) / flash->page_size;
                const uint32_t last_page = (address + (size - 1) - flash->base) / flash->page_size;
                if (last_page >= kDfuReachablePages) return stop(DfuLayoutUnreachable);
                for (uint32_t p = first_page; p <= last_page; ++p) {
                    if (used[p / 8] & (1u << (p % 8))) return stop(DfuLayoutOverlap);
                    used[p / 8] = uint8_t(used[p / 8] | (1u << (p % 8)));
                }
                ++report.in_flash;
                report.bytes += size;
            }
            at += kDfuElementHeaderSize + size;
        }
    }
    if (at != image_end) return stop(DfuLayoutTrailingData);
    if (report.in_flash == 0) return stop(DfuLayoutNothingToWrite);
    return report;
}
