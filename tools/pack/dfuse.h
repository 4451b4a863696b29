// DfuSe files as the package builder writes and checks them (host code, shared with tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "toolbox/update_lib/dfu_layout.h"

namespace dfuse {

inline constexpr uint32_t kVendor = 0x0483;
inline constexpr uint32_t kProduct = 0xDF11;
inline constexpr uint32_t kDevice = 0xFFFF;
inline constexpr uint32_t kBcdDfu = 0x011A;

struct Element {
    uint32_t address;
    std::string data;
};

struct Suffix {
    uint32_t device = kDevice;
    uint32_t product = kProduct;
    uint32_t vendor = kVendor;
    uint32_t bcd_dfu = kBcdDfu;
};

uint32_t crc32_of(const std::string& bytes);
// One target with one element each (no targets at all when `targets` is 0); the suffix carries
// the DFU CRC (the CRC-32 register without its final inversion), so the CRC-32 of the whole
// file is 0xFFFFFFFF.
std::string build(const std::vector<Element>& elements, const Suffix& suffix = {}, uint8_t targets = 1);
// The file with its suffix CRC computed again (for files edited after `build`).
std::string reseal(std::string file);
// The flash of the largest part, what the package builder checks files against.
DfuFlashWindow largest_flash();
// Why the device would refuse the file (the device's own header, CRC and structure checks
// against `flash`); empty when it is fine.
std::string check(const std::string& file, const DfuFlashWindow& flash = largest_flash());
// The structure walk of a file with at least a prefix, its target count taken from the prefix.
DfuLayoutReport layout(const std::string& file, const DfuFlashWindow& flash = largest_flash());
// Why elements for a new file are not fit for the device's flash (not on a page, outside the
// flash, sharing a page); empty when they are.
std::string check_elements(const std::vector<Element>& elements);
// The elements of a file that `check` accepts against `flash` (targets in order); false on a
// file it refuses.
bool parse(const std::string& file, std::vector<Element>& elements, const DfuFlashWindow& flash = largest_flash());

}  // namespace dfuse
