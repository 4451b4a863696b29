// The card a campaign runs on, a card folder or a card image, as one thing to copy, put in the
// slot and read back as a tree of files. An image's volumes are read and filled by the device's
// own FAT module on a device run of their own: the only exFAT writer there is, and the same
// reading of the volume the updater has.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "board/board.h"
#include "card_image.h"

namespace runner {

// relative path ("bkp/…", "ext/…") -> contents ("<dir>" for folders)
using CardTree = std::map<std::string, std::string>;

enum class CardMedium { Folder, Fat32Image, ExfatImage };
inline bool is_image(CardMedium medium) { return medium != CardMedium::Folder; }
const char* card_medium_name(CardMedium medium);

// A copy of the card at `from` (folder or image) at `to`; false on a host error.
bool copy_card(CardMedium medium, const std::filesystem::path& from, const std::filesystem::path& to);
// Puts the card at `card` in the board's slot.
bool insert_card(sim::Board& board, CardMedium medium, const std::filesystem::path& card, std::string* error = nullptr);
// Every folder and file on the card (an image's two volumes; empty when they cannot be read, with
// `error` set).
CardTree card_tree(CardMedium medium, const std::filesystem::path& card, std::string* error = nullptr);

// A small card image (64 MiB: /bkp 16 MiB, /ext the rest, formatted by mkfs as `medium` says)
// holding what the card folder `folder` holds in its bkp/ and ext/.
bool image_from_folder(CardMedium medium, const std::filesystem::path& folder, const std::filesystem::path& image,
                       std::string* error);

// fsck over both volumes of a card image, the worse finding of the two.
card_image::Check check_card_image(const std::filesystem::path& image);

}  // namespace runner
