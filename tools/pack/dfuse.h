// DfuSe files as the package builder writes and checks them (host code, shared with tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
// Why the device would refuse the file; empty when it is fine.
std::string check(const std::string& file);
// The elements of a file that `check` accepts (targets in order); false on a malformed file.
bool parse(const std::string& file, std::vector<Element>& elements);

}  // namespace dfuse
