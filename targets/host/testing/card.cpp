#include "testing/card.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace sim::testing {

std::string bytes_pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char(((i + seed) * 2654435761u) >> 24);
    return bytes;
}

void write_host_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

namespace {
constexpr const char* kSentinelText = "outside the card: nothing the simulation does may reach this file";
}

TempCard::TempCard(const CardDescription& description) {
    std::string pattern = (std::filesystem::temp_directory_path() / "torvane-card-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    card_ = root_ / "card";
    sentinel_ = root_ / "sentinel.txt";
    SdCard::create(card_, description);
    write(sentinel_, kSentinelText);
}

TempCard::~TempCard() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void TempCard::write(const std::filesystem::path& host, const std::string& content) const { write_host_file(host, content); }

std::string TempCard::read(const std::filesystem::path& host) const {
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool TempCard::sentinel_untouched() const {
    return read(sentinel_) == kSentinelText && std::distance(std::filesystem::directory_iterator(root_), {}) == 2;
}

}  // namespace sim::testing
