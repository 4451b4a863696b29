// The device's own image as an ELF file (build/device/torvane_image.elf): its loadable segments,
// checked against the device memory they must land in, and its symbols. The file is outside data:
// every offset, size and address is checked before it is used, and a refusal says what is wrong.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ElfSegment {
    uint32_t address = 0;        // where it runs (its load and run addresses are the same)
    uint32_t memory_size = 0;    // bytes it takes; past the file's bytes they are zero
    std::vector<uint8_t> bytes;  // the bytes the file holds for it
};

struct ElfSymbol {
    std::string name;
    uint32_t address = 0;  // a function's address without the Thumb bit
    uint32_t size = 0;
    bool function = false;
};

struct ElfImage {
    std::vector<ElfSegment> segments;
    std::vector<ElfSymbol> symbols;  // functions and objects, by address
    uint32_t entry = 0;

    // The symbol of that name, or null.
    const ElfSymbol* symbol(std::string_view name) const;
    // The function or object that holds `address`, or null.
    const ElfSymbol* symbol_at(uint32_t address) const;
};

// Reads a 32-bit little-endian Arm executable whose loadable segments all lie in
// [ram_base, ram_base + ram_size). False with `error` set (the file's name, what is wrong) when
// it cannot be read or is not such an image.
bool elf_image_read(const std::filesystem::path& file, uint32_t ram_base, uint32_t ram_size, ElfImage& image,
                    std::string* error);
// The same from bytes already in memory (`name` stands for the file in errors).
bool elf_image_parse(std::string_view bytes, std::string_view name, uint32_t ram_base, uint32_t ram_size,
                     ElfImage& image, std::string* error);

}  // namespace sim
