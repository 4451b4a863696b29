#include "board/card_package.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <fstream>

namespace sim {

std::string read_card_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return "";
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    if (!in) return bytes;
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) bytes.append(chunk, size_t(in.gcount()));
    return bytes;
}

std::filesystem::path on_card(const std::filesystem::path& card, const std::string& device_path) {
    if (device_path.rfind("/ext/", 0) != 0) return {};
    std::error_code ec;
    const std::filesystem::path ext = std::filesystem::weakly_canonical(card / "ext", ec);
    if (ec) return {};
    const std::filesystem::path file = std::filesystem::weakly_canonical(ext / device_path.substr(5), ec);
    if (ec) return {};
    const auto [end, rest] = std::mismatch(ext.begin(), ext.end(), file.begin(), file.end());
    if (end != ext.end() || rest == file.end()) return {};
    return file;
}

std::filesystem::path package_firmware(const std::filesystem::path& card) { return package_part(card, "updater_dfu"); }

std::filesystem::path package_part(const std::filesystem::path& card, const char* key) {
    const std::string pointer = read_card_file(card / "ext" / ".sys_update.txt");
    if (pointer.empty()) return {};
    // The firmware points cJSON at its own heap whenever it parses; host code between runs has
    // no device to allocate from, so it takes the library's own allocator back first.
    cJSON_InitHooks(nullptr);
    cJSON* manifest = cJSON_Parse(read_card_file(on_card(card, pointer)).c_str());
    const cJSON* dfu = cJSON_GetObjectItemCaseSensitive(manifest, key);
    std::string name = cJSON_IsString(dfu) ? dfu->valuestring : "";
    cJSON_Delete(manifest);
    if (name.empty()) return {};
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name.empty()) return {};
    return on_card(card, pointer.substr(0, pointer.rfind('/')) + "/" + name);
}

bool corrupt_package_firmware(const std::filesystem::path& card) {
    const std::filesystem::path file = package_firmware(card);
    std::string bytes = file.empty() ? "" : read_card_file(file);
    if (bytes.size() < 32) return false;
    bytes[bytes.size() / 2] ^= 0x5A;
    std::ofstream(file, std::ios::binary) << bytes;
    return true;
}

}  // namespace sim
