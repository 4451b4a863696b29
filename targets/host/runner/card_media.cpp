/*
 * Treats a card folder and a card image alike: copies it, puts it in a simulated slot, or turns it
 * into a map from paths to contents. Folders go straight through std::filesystem. For an image,
 * card_tree and image_from_folder hand a body to on_image, which sets up a simulated device,
 * mounts both volumes and runs the body there, so that its FAT calls act on the image. Trouble
 * comes back in the one string ImageWork::error: empty means success, and the loops over the
 * volumes stop once it is set.
 */
#include "runner/card_media.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "fatfs/sd_diskio.h"
#include "ff.h"
#include "kora_hal/kora_hal_sdmmc.h"
#include "testing/runtime.h"

namespace fs = std::filesystem;

namespace runner {
namespace {

// The index doubles as the FAT volume number: 0 is "0:" and shows as bkp, 1 is "1:" and shows as
// ext. The loops over v rely on this order.
constexpr const char* kVolumes[2] = {"bkp", "ext"};

CardTree folder_tree(const fs::path& folder) {
    CardTree tree;
    std::error_code ec;
    // The error_code forms of the iterator end the walk instead of throwing, so a folder that does
    // not exist gives an empty tree.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string relative = fs::relative(it->path(), folder).string();
        if (it->is_directory()) {
            tree[relative] = "<dir>";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            tree[relative] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return tree;
}

// What a device run on an image reports back; the body runs on the device's Test thread.
struct ImageWork {
    std::string error;
};

// Runs `body` on a device with `image` in the slot, both volumes mounted as "0:" (/bkp) and "1:"
// (/ext).
bool on_image(const fs::path& image, const std::function<void(ImageWork&)>& body, std::string* error) {
    sim::testing::Runtime rt;
    std::string why;
    if (!rt.simulation.sd_card.insert_image(image, &why)) {
        if (error != nullptr) *error = why;
        return false;
    }
    ImageWork work;
    const sim::RunResult r = rt.run([&] {
        if (!kora_hal_sdmmc_init_card()) {
            work.error = "the card does not come up";
            return;
        }
        // FatFs goes on using these objects for as long as the volumes are mounted, so they must
        // outlive the loop. Static storage also keeps them off the device thread's stack.
        static FATFS volumes[2];
        for (int v = 0; v < 2; ++v) {
            char path[4];
            fatfs_init(path, size_t(v));
            // Option 1 mounts at once, so a volume without a usable file system fails here and not
            // at the body's first access.
            if (f_mount(&volumes[v], path, 1) != FR_OK) {
                work.error = std::string("/") + kVolumes[v] + " does not mount";
                return;
            }
        }
        body(work);
        for (int v = 0; v < 2; ++v) f_mount(nullptr, v == 0 ? "0:" : "1:", 0);
    });
    // Once the body is through, the device has nothing left to do, so DeadEnd is the normal end of
    // this run. An error already set wins over the outcome, since it names the step that failed.
    if (work.error.empty() && r.outcome != sim::Outcome::DeadEnd) work.error = std::string("the device run ended in ") + sim::outcome_name(r.outcome) + ": " + r.message;
    if (error != nullptr) *error = work.error;
    return work.error.empty();
}

// Walks one directory and recurses, growing the device path and the tree key side by side:
// starting from "1:" and "ext", a.txt in folder b is read from "1:/b/a.txt" and stored as
// "ext/b/a.txt".
void read_volume_tree(const std::string& device_dir, const std::string& prefix, CardTree& tree, ImageWork& work) {
    // The names are collected and the directory closed before any recursion, so one directory
    // object is open at a time, however deep the tree.
    std::vector<std::pair<std::string, bool>> entries;
    {
        auto dir = std::make_unique<DIR>();
        auto info = std::make_unique<FILINFO>();
        if (f_opendir(dir.get(), device_dir.c_str()) != FR_OK) {
            work.error = "cannot open " + device_dir;
            return;
        }
        while (f_readdir(dir.get(), info.get()) == FR_OK && info->fname[0] != '\0') {
            entries.emplace_back(info->fname, (info->fattrib & AM_DIR) != 0);
        }
        f_closedir(dir.get());
    }
    for (const auto& [name, is_dir] : entries) {
        const std::string device_path = device_dir + "/" + name, relative = prefix + "/" + name;
        if (is_dir) {
            tree[relative] = "<dir>";
            read_volume_tree(device_path, relative, tree, work);
            continue;
        }
        auto file = std::make_unique<FIL>();
        if (f_open(file.get(), device_path.c_str(), FA_READ) != FR_OK) {
            work.error = "cannot open " + device_path;
            return;
        }
        std::string content;
        // f_read reports the end of a file as FR_OK with got at 0. A file of 40000 bytes arrives
        // as 16384, 16384 and 7232 bytes, and the next read, of 0, ends the loop.
        std::vector<char> buffer(16 * 1024);
        UINT got = 0;
        FRESULT result;
        while ((result = f_read(file.get(), buffer.data(), UINT(buffer.size()), &got)) == FR_OK && got > 0) content.append(buffer.data(), got);
        f_close(file.get());
        if (result != FR_OK) {
            work.error = "cannot read " + device_path;
            return;
        }
        tree[relative] = content;
    }
}

void write_volume_tree(const fs::path& folder, const std::string& device_dir, ImageWork& work) {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        const std::string device_path = device_dir + "/" + entry.path().filename().string();
        if (entry.is_directory()) {
            // The directory must exist before the recursion creates anything inside it.
            if (f_mkdir(device_path.c_str()) != FR_OK) {
                work.error = "cannot make " + device_path;
                return;
            }
            write_volume_tree(entry.path(), device_path, work);
            if (!work.error.empty()) return;
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content(std::istreambuf_iterator<char>(in), {});
        auto file = std::make_unique<FIL>();
        UINT written = 0;
        // A full volume makes f_write return FR_OK with a short count, hence the comparison with
        // the size. f_close writes out what is still cached, so its result counts too.
        if (f_open(file.get(), device_path.c_str(), FA_CREATE_ALWAYS | FA_WRITE) != FR_OK ||
            f_write(file.get(), content.data(), UINT(content.size()), &written) != FR_OK || written != content.size() ||
            f_close(file.get()) != FR_OK) {
            work.error = "cannot write " + device_path;
            return;
        }
    }
}

}  // namespace

const char* card_medium_name(CardMedium medium) {
    switch (medium) {
        case CardMedium::Folder: return "folder";
        case CardMedium::Fat32Image: return "fat32";
        case CardMedium::ExfatImage: return "exfat";
    }
    return "?";
}

// Whatever stands at `to` is deleted first, so `from` and `to` must not be the same path.
bool copy_card(CardMedium medium, const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::remove_all(to, ec);
    if (is_image(medium)) return card_image::copy_sparse(from, to);
    fs::copy(from, to, fs::copy_options::recursive, ec);
    return !ec;
}

bool insert_card(sim::Board& board, CardMedium medium, const fs::path& card, std::string* error) {
    return is_image(medium) ? board.sd_card.insert_image(card, error) : board.sd_card.insert(card, error);
}

CardTree card_tree(CardMedium medium, const fs::path& card, std::string* error) {
    if (!is_image(medium)) return folder_tree(card);
    CardTree tree;
    const bool read = on_image(
        card,
        [&](ImageWork& work) {
            for (int v = 0; v < 2 && work.error.empty(); ++v) {
                read_volume_tree(std::to_string(v) + ":", kVolumes[v], tree, work);
            }
        },
        error);
    // A run that failed midway may have added some entries already; dropping them keeps a partial
    // tree from passing for the card's contents.
    if (!read) tree.clear();
    return tree;
}

bool image_from_folder(CardMedium medium, const fs::path& folder, const fs::path& image, std::string* error) {
    card_image::Layout layout;
    // With 512-byte sectors 2048 of them make 1 MiB, so this is 131072 sectors (64 MiB) in all,
    // 32768 of them (16 MiB) for the backup volume.
    layout.sectors = 64 * 2048;
    layout.backup_sectors = 16 * 2048;
    layout.format = medium == CardMedium::ExfatImage ? card_image::Format::Exfat : card_image::Format::Fat32;
    if (!card_image::create(image, layout, error)) return false;
    return on_image(
        image,
        [&](ImageWork& work) {
            for (int v = 0; v < 2 && work.error.empty(); ++v) {
                write_volume_tree(folder / kVolumes[v], std::to_string(v) + ":", work);
            }
        },
        error);
}

card_image::Check check_card_image(const fs::path& image) {
    card_image::Check worst;
    for (int v = 0; v < 2; ++v) {
        card_image::Check check = card_image::check_partition(image, v, image.string() + ".fsck");
        // The graver finding wins, while the output of both volumes is kept, each under its
        // volume's name.
        if (check.worst > worst.worst) worst.worst = check.worst;
        if (!check.output.empty()) worst.output += std::string("/") + kVolumes[v] + ": " + check.output;
    }
    return worst;
}

}  // namespace runner
