// The update package on a card folder, as host code sees it: the runner's report compares flash
// with it and the card faults change it. Card data is hostile: nothing here reads anything but
// regular files or reaches outside the card's ext/ folder.
#pragma once

#include <filesystem>
#include <string>

namespace sim {

// The bytes of a regular file; empty for anything else (a folder, a missing file, a device node).
std::string read_card_file(const std::filesystem::path& path);
// "/ext/…" on the device → the card folder's "ext/…"; empty when the path does not stay inside
// the card's ext/ folder (a ".." or a link out of it).
std::filesystem::path on_card(const std::filesystem::path& card, const std::string& device_path);
// The file the card's package names under manifest key `key`, on the card; empty without one.
std::filesystem::path package_part(const std::filesystem::path& card, const char* key);
// The DfuSe file the card's package names, on the card; empty without one.
std::filesystem::path package_firmware(const std::filesystem::path& card);
// Changes one byte inside the package's DfuSe file on the card; false without one.
bool corrupt_package_firmware(const std::filesystem::path& card);
// A card image's /ext (its second partition, or the whole image without a partition table)
// copied with mtools into `folder`/ext, so the checks above can read a card image too. FAT
// only (mtools); false with `error` set when it cannot be read.
bool card_image_view(const std::filesystem::path& image, const std::filesystem::path& folder, std::string* error);

}  // namespace sim
