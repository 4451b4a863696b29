// Tar archives as the package builder writes them (host code, shared with tests): ustar headers,
// directories before their contents, and the compressed container around them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarball {

inline constexpr size_t kNameField = 100;  // the reader uses the name field alone

struct Member {
    std::string name;  // directories end with "/"
    char type = '0';   // '0' file, '5' directory, '2' symbolic link, '1' hard link, ...
    std::string data;
    std::string linkname;
};

// One 512-byte ustar header with its checksum.
std::string header(const Member& member);
// Members, then the two zero blocks, padded to a multiple of 10240 bytes.
std::string build(const std::vector<Member>& members);

// The members of folder `root`, names relative to it, directories before their contents, sorted;
// false with `error` set for a name longer than the name field, or anything but files and
// folders.
bool collect(const std::filesystem::path& root, std::vector<Member>& members, std::string* error);

// The resource manifest for `members`: "V:" version, "T:" timestamp, then "D:" per directory and
// "F:<md5>:<size>:<path>" per file, in archive order.
std::string resource_manifest(const std::vector<Member>& members, const std::string& version, uint64_t timestamp);

// The compressed container: "HSDS", version 1, W, L, then the heatshrink stream.
std::string container(const std::string& data, uint8_t window_sz2, uint8_t lookahead_sz2);

}  // namespace tarball
