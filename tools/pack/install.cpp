#include "install.h"

#include <fstream>

namespace pack {

namespace fs = std::filesystem;

bool install_on_card_folder(const fs::path& card, const fs::path& package, const std::string& name, std::string* error) {
    std::error_code ec;
    if (!fs::is_directory(card / "ext", ec)) {
        *error = "'" + card.string() + "' is not a card folder (no ext/)";
        return false;
    }
    const fs::path target_folder = card / "ext" / "update" / name;
    fs::remove_all(target_folder, ec);
    fs::create_directories(target_folder, ec);
    fs::copy(package, target_folder, fs::copy_options::recursive, ec);
    if (ec) {
        *error = "cannot copy the package to '" + target_folder.string() + "': " + ec.message();
        return false;
    }
    // The pointer holds the manifest's path alone, without a line end.
    std::ofstream pointer(card / kPointerPath, std::ios::binary | std::ios::trunc);
    pointer << "/ext/update/" + name + "/" + kManifestName;
    if (!pointer.flush()) {
        *error = "cannot write " + (card / kPointerPath).string();
        return false;
    }
    return true;
}

}  // namespace pack
