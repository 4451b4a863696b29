// Stand-in for the SD/MMC host driver until it exists: answers the card-level calls of the
// storage backend from the card model. A card image moves real blocks (charged the card bus's
// time); the folder flavour of the file system moves none, so block transfers fail there.
// Replaced by kora_hal_sdmmc when the SD/MMC host and its card model are built.
#include <cstring>

#include "kora_hal/kora_hal_sdmmc.h"
#include "models/sd_card.h"
#include "board/board.h"
#include "sim/simulation.h"

namespace {
sim::SdCard& card() { return sim::Board::current().sd_card; }
}  // namespace

void kora_hal_sdmmc_init(void) {}

bool kora_hal_sdmmc_init_card(void) { return card().present(); }

bool kora_hal_sd_alive(void) { return card().present(); }

namespace {
void charge(uint32_t count) {
    sim::Board& board = sim::Board::current();
    board.consume(sim::SdCard::transfer_cycles(0, uint64_t(count) * sim::SdCard::kBlockBytes, sim::kCpuHz));
}
}  // namespace

bool kora_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t block, uint32_t count, uint32_t) {
    charge(count);
    return card().read_blocks(buffer, block, count);
}

bool kora_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t block, uint32_t count, uint32_t) {
    charge(count);
    return card().write_blocks(buffer, block, count);
}

bool kora_hal_sdmmc_get_card_info(KoraHalSdInfo* info) {
    if (!card().present()) return false;
    const sim::CardDescription& d = card().description();
    std::memset(info, 0, sizeof *info);
    info->logical_block_count = d.sectors;
    info->logical_block_size = 512;
    info->manufacturer_id = d.manufacturer_id;
    std::strncpy(info->oem_id, d.oem_id.c_str(), sizeof info->oem_id - 1);
    std::strncpy(info->product_name, d.product_name.c_str(), sizeof info->product_name - 1);
    info->product_revision_major = d.revision_major;
    info->product_revision_minor = d.revision_minor;
    info->product_serial_number = d.serial;
    info->manufacturing_month = d.manufacturing_month;
    info->manufacturing_year = d.manufacturing_year;
    return true;
}
