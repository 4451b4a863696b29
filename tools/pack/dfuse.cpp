#include "dfuse.h"

#include <zlib.h>

#include <cstdio>

#include "stm32u5/stm32u5xx.h"

namespace dfuse {
namespace {

void put16(std::string& out, uint32_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
uint32_t get16(const std::string& s, size_t at) { return uint8_t(s[at]) | (uint32_t(uint8_t(s[at + 1])) << 8); }
uint32_t get32(const std::string& s, size_t at) { return get16(s, at) | (get16(s, at + 2) << 16); }
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(v));
    return text;
}

}  // namespace

uint32_t crc32_of(const std::string& bytes) {
    return uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
}

std::string reseal(std::string file) {
    if (file.size() < 4) return file;
    file.resize(file.size() - 4);
    put32(file, ~crc32_of(file));
    return file;
}

std::string build(const std::vector<Element>& elements, const Suffix& suffix, uint8_t targets) {
    std::string file = "DfuSe";
    file.push_back(1);
    put32(file, 0);  // image size, filled below
    file.push_back(char(targets));
    if (targets != 0) {
        std::string body;
        for (const Element& e : elements) {
            put32(body, e.address);
            put32(body, uint32_t(e.data.size()));
            body += e.data;
        }
        file += "Target";
        file.push_back(0);  // alternate setting
        file.push_back(1);  // named
        file.append(3, '\0');
        std::string name = "Torvane firmware";
        name.resize(255, '\0');
        file += name;
        put32(file, uint32_t(body.size()));
        put32(file, uint32_t(elements.size()));
        file += body;
    }
    const uint32_t image_size = uint32_t(file.size());
    for (int i = 0; i < 4; ++i) file[6 + i] = char((image_size >> (8 * i)) & 0xFF);
    put16(file, suffix.device);
    put16(file, suffix.product);
    put16(file, suffix.vendor);
    put16(file, suffix.bcd_dfu);
    file += "UFD";
    file.push_back(16);
    put32(file, 0);  // the DFU CRC, filled by reseal
    return reseal(file);
}

DfuFlashWindow largest_flash() { return {FLASH_BASE, FLASH_BASE + FLASH_MAX_SIZE, FLASH_PAGE_SIZE}; }

DfuLayoutReport layout(const std::string& file, const DfuFlashWindow& flash) {
    auto read_at = [](void* context, uint32_t offset, void* buffer, uint32_t length) {
        const auto* bytes = static_cast<const std::string*>(context);
        if (offset > bytes->size() || bytes->size() - offset < length) return false;
        bytes->copy(static_cast<char*>(buffer), length, offset);
        return true;
    };
    return dfu_layout_check(uint32_t(file.size()), uint8_t(file[10]), &flash, read_at, const_cast<std::string*>(&file));
}

std::string check(const std::string& file, const DfuFlashWindow& flash) {
    if (file.size() < kDfuPrefixSize + kDfuSuffixSize) return "too short for a DfuSe file";
    if (file.size() > 0xFFFFFFFFu) return "larger than 4 GiB";
    if (file.compare(0, 5, "DfuSe") != 0 || file[5] != 1) return "no DfuSe prefix";
    if (!dfu_layout_image_size_ok(get32(file, 6), uint32_t(file.size()))) return "prefix image size does not match the file";
    if (file[10] == 0) return "no targets";
    const size_t s = file.size() - 16;
    if (uint8_t(file[s + 11]) != 16 || get16(file, s + 6) != kBcdDfu) return "suffix is not a DFU 1.1a suffix";
    if (get16(file, s + 4) != kVendor || get16(file, s + 2) != kProduct || get16(file, s) != kDevice) {
        return "suffix USB identifiers are not 0483:DF11 device FFFF";
    }
    if (crc32_of(file) != 0xFFFFFFFFu) return "DFU CRC mismatch";
    const DfuLayoutReport report = layout(file, flash);
    if (report.result != DfuLayoutOk) {
        return std::string(dfu_layout_result_text(report.result)) + " (offset " + std::to_string(report.offset) + ")";
    }
    return "";
}

std::string check_elements(const std::vector<Element>& elements) {
    for (const Element& e : elements) {
        const uint64_t end = uint64_t(e.address) + e.data.size();
        if (e.address % FLASH_PAGE_SIZE != 0) return "element at " + hex(e.address) + " does not start on a flash page";
        if (e.address < FLASH_BASE || end > uint64_t(FLASH_BASE) + FLASH_MAX_SIZE) {
            return "element at " + hex(e.address) + " (" + std::to_string(e.data.size()) + " bytes) is not inside the flash " +
                   hex(FLASH_BASE) + " - " + hex(FLASH_BASE + FLASH_MAX_SIZE);
        }
    }
    const std::string file = build(elements);
    const DfuLayoutReport report = layout(file);
    if (report.result != DfuLayoutOk) return dfu_layout_result_text(report.result);
    return "";
}

bool parse(const std::string& file, std::vector<Element>& elements, const DfuFlashWindow& flash) {
    elements.clear();
    if (!check(file, flash).empty()) return false;
    const size_t end = file.size() - 16;
    size_t at = 11;
    for (uint32_t t = 0; t < uint8_t(file[10]); ++t) {
        if (end - at < 274) return false;
        const uint32_t count = get32(file, at + 270);
        at += 274;
        for (uint32_t e = 0; e < count; ++e) {
            if (end - at < 8) return false;
            const uint32_t address = get32(file, at);
            const uint32_t size = get32(file, at + 4);
            at += 8;
            if (end - at < size) return false;
            elements.push_back({address, file.substr(at, size)});
            at += size;
        }
    }
    return true;
}

}  // namespace dfuse
