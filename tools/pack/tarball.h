// Tar archives as the package builder writes them (host code, shared with tests): ustar headers,
// directories before their contents, and the compressed container around them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "toolbox/tar/tar_walk.h"

namespace tarball {

inline constexpr size_t kNameField = 100;
inline constexpr size_t kPrefixField = 155;  // ustar: a longer name continues here, before a "/"

struct Member {
    std::string name;  // directories end with "/"
    char type = '0';   // '0' file, '5' directory, '2' symbolic link, '1' hard link, ...
    std::string data;
    std::string linkname;
};

// One 512-byte ustar header with its checksum; a name longer than the name field is split at a
// "/" into the prefix field (POSIX ustar); one that fits neither way is cut to the name field
// (tests build damaged archives with it; `collect` refuses such names).
std::string header(const Member& member);
// The checksum field of a header block computed again (for blocks edited after `header`).
void seal(std::string& block);
// Where a name splits into ustar's prefix and name fields: the prefix length (0 when the name
// fits the name field), or npos when it fits neither way.
size_t split_name(const std::string& name);
// Members, then the two zero blocks, padded to a multiple of 10240 bytes.
std::string build(const std::vector<Member>& members);

// The members of folder `root`, names relative to it, directories before their contents, sorted;
// false with `error` set for a name the ustar fields cannot hold (split_name), or anything but
// files and folders.
bool collect(const std::filesystem::path& root, std::vector<Member>& members, std::string* error);

// The resource manifest for `members`: "V:" version, "T:" timestamp, then "D:" per directory and
// "F:<md5>:<size>:<path>" per file, in archive order.
std::string resource_manifest(const std::vector<Member>& members, const std::string& version, uint64_t timestamp);

// The device's own walk (tar_walk) over an archive held in memory, handing each member to
// `callback` (which may read its data with mtar_read_data); the result, and the member at fault.
struct Walked {
    TarWalkResult result;
    uint32_t offset;
    std::string name;
};
Walked walk(const std::string& archive, TarWalkCallback callback, void* context);

// The members of a tar archive as the device's own walk gives them (tar_walk: whole names,
// normalised; files '0', folders '5' with a trailing "/", other types as they are), stopping at
// the end record; false when the device would refuse the archive.
bool parse(const std::string& archive, std::vector<Member>& members);
// Why the device would refuse the archive (its walk's text, with the member and offset); empty
// when it unpacks.
std::string check(const std::string& archive);

// The compressed container: "HSDS", version 1, W, L, then the heatshrink stream.
std::string container(const std::string& data, uint8_t window_sz2, uint8_t lookahead_sz2);

}  // namespace tarball
