/*
 * Finds, reads and damages the files of an update package on a card folder, and unpacks a card
 * image into such a folder. A lookup goes from the pointer file in ext/ to the manifest it names,
 * then to the file named under one manifest key. Both names come from the card, so each passes
 * through on_card before it is opened. A failed lookup yields an empty string or path, which the
 * next step takes as nothing found.
 */
#include "board/card_package.h"

#include <cjson/cJSON.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace sim {

std::string read_card_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return "";
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    if (!in) return bytes;
    // The last read usually comes up short and fails the stream, so gcount decides whether its
    // bytes count: 70000 bytes arrive as 65536, then 4464.
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) bytes.append(chunk, size_t(in.gcount()));
    return bytes;
}

std::filesystem::path on_card(const std::filesystem::path& card, const std::string& device_path) {
    if (device_path.rfind("/ext/", 0) != 0) return {};
    std::error_code ec;
    const std::filesystem::path ext = std::filesystem::weakly_canonical(card / "ext", ec);
    if (ec) return {};
    // Links and ".." are resolved before the comparison; a remainder with its own leading slash
    // replaces ext altogether and fails there.
    const std::filesystem::path file = std::filesystem::weakly_canonical(ext / device_path.substr(5), ec);
    if (ec) return {};
    const auto [end, rest] = std::mismatch(ext.begin(), ext.end(), file.begin(), file.end());
    // All of ext's components must match with at least one left over, so "/ext/" itself and
    // "/ext/../ext2/a" are both refused.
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
    // A refused or missing manifest reads as empty text, parses to null and leaves the name empty.
    cJSON* manifest = cJSON_Parse(read_card_file(on_card(card, pointer)).c_str());
    const cJSON* dfu = cJSON_GetObjectItemCaseSensitive(manifest, key);
    // Copied out because cJSON_Delete frees the string.
    std::string name = cJSON_IsString(dfu) ? dfu->valuestring : "";
    cJSON_Delete(manifest);
    if (name.empty()) return {};
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name.empty()) return {};
    // Names are relative to the manifest's folder: "/ext/update/a.json" with "/fw.dfu" gives
    // "/ext/update/fw.dfu".
    return on_card(card, pointer.substr(0, pointer.rfind('/')) + "/" + name);
}

bool corrupt_package_firmware(const std::filesystem::path& card) {
    const std::filesystem::path file = package_firmware(card);
    std::string bytes = file.empty() ? "" : read_card_file(file);
    if (bytes.size() < 32) return false;
    // XOR with a nonzero value always changes the byte and keeps the file's size; a second call
    // restores it.
    bytes[bytes.size() / 2] ^= 0x5A;
    std::ofstream(file, std::ios::binary) << bytes;
    return true;
}

namespace {

// Runs a program with its arguments as they are (no shell between), its output discarded.
bool run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails; _exit skips the parent's exit handlers and buffered
        // output, and 127 makes run_program return false.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool card_image_view(const std::filesystem::path& image, const std::filesystem::path& folder, std::string* error) {
    std::ifstream in(image, std::ios::binary);
    unsigned char mbr[512] = {};
    if (!in.read(reinterpret_cast<char*>(mbr), sizeof mbr)) {
        *error = "cannot read the card image";
        return false;
    }
    // A partition table (signature, a partition of type FAT or exFAT in slot 2) puts /ext there.
    uint64_t offset = 0;
    const unsigned char* second = mbr + 446 + 16;
    if (mbr[510] == 0x55 && mbr[511] == 0xAA && second[4] != 0) {
        // The start sector is little-endian: bytes 00 08 00 00 mean sector 2048, offset 1048576.
        // The 64-bit casts keep large offsets from overflowing.
        offset = (uint64_t(second[8]) | uint64_t(second[9]) << 8 | uint64_t(second[10]) << 16 | uint64_t(second[11]) << 24) * 512;
    }
    std::error_code ec;
    // Whatever the folder held before is deleted, so no file of an earlier view remains.
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder / "ext", ec);
    if (ec) {
        *error = "cannot make " + folder.string();
        return false;
    }
    const std::string volume = std::filesystem::absolute(image).string() + "@@" + std::to_string(offset);
    if (!run_program({"mcopy", "-s", "-n", "-i", volume, "::/*", (folder / "ext").string() + "/"})) {
        *error = "mtools could not read /ext of the card image (not FAT?)";
        return false;
    }
    // Names that start with a dot (the update pointer) need their own pattern; there may be none.
    (void)run_program({"mcopy", "-s", "-n", "-i", volume, "::/.*", (folder / "ext").string() + "/"});
    return true;
}

}  // namespace sim
