// Card images as a real card holds them: a partition table with "/bkp" (partition 1) and "/ext"
// (partition 2), each formatted by Debian's mkfs, and Debian's fsck run over each partition.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace card_image {

enum class Format { Fat32, Exfat };

struct Layout {
    uint32_t sectors = 128 * 2048;          // the whole card, 512-byte sectors
    uint32_t backup_start = 2048;           // partition 1, aligned to 1 MiB as card makers do
    uint32_t backup_sectors = 32 * 2048;    // partition 2 follows and takes the rest
    // Fat32: /bkp FAT16 and /ext FAT32 (mkfs.fat); Exfat: both exFAT (mkfs.exfat).
    Format format = Format::Fat32;
};

// Makes a fresh image (sparse) with the partition table and both volumes formatted. False with
// `error` set when a tool is missing or fails.
bool create(const std::filesystem::path& image, const Layout& layout, std::string* error);

struct Partition {
    uint64_t first_sector = 0;
    uint64_t sectors = 0;
};
// Partition `index` (0: /bkp, 1: /ext) of the image's table; false without a table or that entry.
bool partition(const std::filesystem::path& image, int index, Partition* out);

// Copies a file, leaving holes where the source holds runs of zeros (card images are mostly
// empty). `length` bytes from `offset` (all of it with the defaults). False on a host error.
bool copy_sparse(const std::filesystem::path& from, const std::filesystem::path& to, uint64_t offset = 0,
                 uint64_t length = UINT64_MAX);

// Runs a program (no shell) with its output captured; its exit status, or -1 when it could not
// run or died of a signal.
int run(const std::vector<std::string>& args, std::string* output);

// What `fsck.fat -n` / `fsck.exfat -n` found on one volume.
enum class Finding { Clean, DirtyFlag, LostClusters, Damaged };
const char* finding_name(Finding finding);
struct Check {
    Finding worst = Finding::Clean;
    std::string output;  // the checker's words (empty when clean)
};
// Checks a volume file (a file system from its first sector on).
Check check_volume(const std::filesystem::path& volume);
// Checks partition `index` of the image (extracted into `scratch`, a file name of its own): the
// checker's lines sorted into the dirty flag, lost clusters (space allocated to nothing, a free
// count gone stale) and damage (everything else: cross-linked chains, broken directories, a size
// that does not match its chain, a volume the checker cannot read).
Check check_partition(const std::filesystem::path& image, int index, const std::filesystem::path& scratch);

}  // namespace card_image
