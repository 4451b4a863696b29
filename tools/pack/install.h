// An update package on a card folder as the main firmware leaves it: the package folder copied
// into ext/update/NAME/ and the update pointer naming its manifest.
#pragma once

#include <filesystem>
#include <string>

namespace pack {

inline constexpr const char* kManifestName = "update.json";
inline constexpr const char* kPointerPath = "ext/.sys_update.txt";

// False with `error` set when `card` is not a card folder (no ext/) or the copy fails.
bool install_on_card_folder(const std::filesystem::path& card, const std::filesystem::path& package, const std::string& name,
                            std::string* error);

}  // namespace pack
