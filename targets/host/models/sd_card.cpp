#include "models/sd_card.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace sim {
namespace {

std::string trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// A label is written in double quotes (FAT labels cannot hold one), so a '#' or a blank at
// either end survives the next reading.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The line without its comment: a '#' inside double quotes is part of the value.
std::string without_comment(const std::string& line) {
    bool quote = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quote = !quote;
        if (line[i] == '#' && !quote) return line.substr(0, i);
    }
    return line;
}

std::string unquoted(const std::string& value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
    return value;
}

bool parse_unsigned(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) return false;
    value = std::stoull(text);
    return value <= max;
}

}  // namespace

uint64_t SdCard::transfer_cycles(uint64_t offset, uint64_t size, uint64_t cpu_hz) {
    if (size == 0) return 0;
    const uint64_t first = offset / kBlockBytes;
    const uint64_t last = (offset + size - 1) / kBlockBytes;
    const uint64_t bytes = (last - first + 1) * kBlockBytes;
    return (bytes * cpu_hz + kBusBytesPerSecond - 1) / kBusBytesPerSecond;
}

bool SdCard::insert(const std::filesystem::path& folder, std::string* error) {
    eject();
    CardDescription description;
    std::ifstream in(folder / "card.ini");
    std::string line;
    int number = 0;
    while (in && std::getline(in, line)) {
        ++number;
        line = trim(without_comment(line));
        if (line.empty()) continue;
        const size_t equals = line.find('=');
        const std::string key = trim(line.substr(0, equals));
        const std::string value = equals == std::string::npos ? "" : trim(line.substr(equals + 1));
        uint64_t n = 0;
        bool ok = equals != std::string::npos;
        if (!ok) {
        } else if (key == "sectors") {
            ok = parse_unsigned(value, UINT32_MAX, n) && n > 0;
            description.sectors = uint32_t(n);
        } else if (key == "backup_sectors") {
            ok = parse_unsigned(value, UINT32_MAX, n);
            description.backup_sectors = uint32_t(n);
        } else if (key == "cluster_sectors") {
            ok = parse_unsigned(value, 32768, n) && n > 0;
            description.cluster_sectors = uint16_t(n);
        } else if (key == "label_bkp" || key == "label_ext") {
            description.label[key == "label_ext" ? 1 : 0] = unquoted(value).substr(0, 32);
        } else if (key == "manufacturer_id") {
            ok = parse_unsigned(value, 255, n);
            description.manufacturer_id = uint8_t(n);
        } else if (key == "oem_id") {
            description.oem_id = value.substr(0, 2);
        } else if (key == "product_name") {
            description.product_name = value.substr(0, 5);
        } else if (key == "serial") {
            ok = parse_unsigned(value, UINT32_MAX, n);
            description.serial = uint32_t(n);
        } else if (key == "manufacturing_year") {
            ok = parse_unsigned(value, 65535, n);
            description.manufacturing_year = uint16_t(n);
        } else if (key == "manufacturing_month") {
            ok = parse_unsigned(value, 12, n);
            description.manufacturing_month = uint8_t(n);
        } else {
            ok = false;
        }
        if (!ok || description.backup_sectors > description.sectors) {
            if (error != nullptr) *error = (folder / "card.ini").string() + ":" + std::to_string(number) + ": bad line '" + line + "'";
            return false;
        }
    }
    description_ = description;
    folder_ = folder;
    return true;
}

bool SdCard::save() const {
    // Written beside it and renamed over it: a card.ini that is a link is replaced, never
    // followed, and a crash mid-write leaves the old description whole.
    const std::filesystem::path path = folder_ / "card.ini";
    const std::filesystem::path scratch = folder_ / "card.ini.new";
    std::error_code ec;
    std::filesystem::remove(scratch, ec);
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    std::ofstream out(scratch, std::ios::trunc);
    const CardDescription& d = description_;
    out << "# Simulated SD card: sizes in 512-byte sectors; bkp/ and ext/ are its two partitions.\n"
        << "sectors = " << d.sectors << "\nbackup_sectors = " << d.backup_sectors
        << "\ncluster_sectors = " << d.cluster_sectors << "\nlabel_bkp = " << quoted(d.label[0])
        << "\nlabel_ext = " << quoted(d.label[1]) << "\nmanufacturer_id = " << unsigned(d.manufacturer_id)
        << "\noem_id = " << d.oem_id << "\nproduct_name = " << d.product_name << "\nserial = " << d.serial
        << "\nmanufacturing_year = " << d.manufacturing_year
        << "\nmanufacturing_month = " << unsigned(d.manufacturing_month) << "\n";
    out.close();
    if (!out) return false;
    std::filesystem::rename(scratch, path, ec);
    return !ec;
}

bool SdCard::create(const std::filesystem::path& folder, const CardDescription& description) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (const char* volume : kVolumeFolders) std::filesystem::create_directories(folder / volume, ec);
    SdCard card;
    card.folder_ = folder;
    card.description_ = description;
    return !ec && card.save();
}

}  // namespace sim

namespace sim {

SdCard::~SdCard() { eject(); }

void SdCard::eject() {
    folder_.clear();
    if (image_fd_ >= 0) close(image_fd_);
    image_fd_ = -1;
    image_sectors_ = 0;
}

bool SdCard::insert_image(const std::filesystem::path& image, std::string* error) {
    eject();
    // A regular file only: a card image never reaches a device node or follows a link elsewhere.
    const int fd = open(image.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        if (error != nullptr) *error = "cannot open the card image '" + image.string() + "' for reading and writing";
        return false;
    }
    if (st.st_size == 0 || st.st_size % kBlockBytes != 0 || uint64_t(st.st_size) / kBlockBytes > UINT32_MAX) {
        close(fd);
        if (error != nullptr) *error = "the card image '" + image.string() + "' is not a whole number of 512-byte sectors";
        return false;
    }
    image_fd_ = fd;
    image_sectors_ = uint32_t(uint64_t(st.st_size) / kBlockBytes);
    description_.sectors = image_sectors_;
    return true;
}

bool SdCard::read_blocks(uint8_t* buffer, uint32_t sector, uint32_t count) {
    if (image_fd_ < 0 || count == 0 || sector >= image_sectors_ || count > image_sectors_ - sector) return false;
    const size_t bytes = size_t(count) * kBlockBytes;
    return pread(image_fd_, buffer, bytes, off_t(sector) * kBlockBytes) == ssize_t(bytes);
}

bool SdCard::write_blocks(const uint8_t* buffer, uint32_t sector, uint32_t count) {
    if (image_fd_ < 0 || count == 0 || sector >= image_sectors_ || count > image_sectors_ - sector) return false;
    const size_t bytes = size_t(count) * kBlockBytes;
    if (!take_write(bytes)) return false;
    return pwrite(image_fd_, buffer, bytes, off_t(sector) * kBlockBytes) == ssize_t(bytes);
}

}  // namespace sim
