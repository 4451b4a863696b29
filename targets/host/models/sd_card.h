// The SD card in the simulated slot, backed by a host folder (a "card folder"):
//
//   <card>/card.ini   the card's description: size, partition sizes, labels, identity
//   <card>/bkp/       partition 1, the backup volume ("0:/")
//   <card>/ext/       partition 2, the main volume ("1:/")
//
// A missing partition folder is a partition without a file system. Nothing outside the card
// folder is ever read or written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace sim {

struct CardDescription {
    uint32_t sectors = 31'116'288;         // 512-byte sectors (a 16 GB card)
    uint32_t backup_sectors = 0x80000;     // partition 1 (256 MiB); partition 2 gets the rest
    uint16_t cluster_sectors = 64;         // 32 KiB clusters
    std::string label[2];
    uint8_t manufacturer_id = 0x03;
    std::string oem_id = "SD";
    std::string product_name = "SC16G";
    uint8_t revision_major = 8;
    uint8_t revision_minor = 0;
    uint32_t serial = 0x12345678;
    uint8_t manufacturing_month = 6;
    uint16_t manufacturing_year = 2024;

    uint32_t partition_sectors(int volume) const { return volume == 0 ? backup_sectors : sectors - backup_sectors; }
};

class SdCard {
public:
    static constexpr const char* kVolumeFolders[2] = {"bkp", "ext"};
    // The data bus as the SD/MMC host runs it for transfers: 4 bits at 50 MHz (high speed),
    // 25 MB/s. Until the SD/MMC host and its card model exist, the card-folder file system
    // charges each read and write this bus's time for the whole 512-byte blocks it touches.
    static constexpr uint64_t kBusBytesPerSecond = 25'000'000;
    static constexpr uint32_t kBlockBytes = 512;
    // Device cycles (at `cpu_hz`) the bus needs for the blocks that bytes [offset, offset + size)
    // lie in.
    static uint64_t transfer_cycles(uint64_t offset, uint64_t size, uint64_t cpu_hz);

    // Inserts the card in `folder`, reading its description (defaults when there is none).
    // Returns false with `error` set when the description cannot be read.
    bool insert(const std::filesystem::path& folder, std::string* error = nullptr);
    // Inserts a card image: a file of 512-byte sectors (the whole card, partition table and file
    // systems as on a real card). False with `error` set when it cannot be opened for writing or
    // is not a whole number of sectors.
    bool insert_image(const std::filesystem::path& image, std::string* error = nullptr);
    void eject();
    bool present() const { return !folder_.empty() || image_fd_ >= 0; }
    bool is_image() const { return image_fd_ >= 0; }
    uint32_t image_sectors() const { return image_sectors_; }
    // Block transfers on an image; false past its end, on a host error or a failed write.
    bool read_blocks(uint8_t* buffer, uint32_t sector, uint32_t count);
    bool write_blocks(const uint8_t* buffer, uint32_t sector, uint32_t count);
    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path volume_folder(int volume) const { return folder_ / kVolumeFolders[volume]; }

    CardDescription& description() { return description_; }

    // Fault: writes succeed for `bytes` more bytes, then every write fails (a card that wore out
    // or lost contact). Takes `size` bytes of the allowance; false once it is used up.
    void fail_writes_after(uint64_t bytes) { write_allowance_ = bytes; }
    bool take_write(uint64_t size) {
        if (!changing()) return false;
        if (write_allowance_ < size) {
            write_allowance_ = 0;
            return false;
        }
        write_allowance_ -= size;
        return true;
    }
    // Called before anything on the card changes (data written, a file created, removed,
    // resized): the board counts these as power-cut points. False: the change must not happen
    // (the power is gone).
    std::function<bool()> on_change;
    bool changing() { return !on_change || on_change(); }
    // Writes card.ini (labels and partition sizes change through the file system).
    bool save() const;

    // Makes a fresh card: description written, both partitions formatted and empty.
    static bool create(const std::filesystem::path& folder, const CardDescription& description);

    SdCard() = default;
    SdCard(const SdCard&) = delete;
    SdCard& operator=(const SdCard&) = delete;
    ~SdCard();

private:
    std::filesystem::path folder_;
    int image_fd_ = -1;
    uint32_t image_sectors_ = 0;
    CardDescription description_;
    uint64_t write_allowance_ = UINT64_MAX;
};

}  // namespace sim
