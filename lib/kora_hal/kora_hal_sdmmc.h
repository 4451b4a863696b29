// The SD/MMC host: bringing the card up and moving 512-byte blocks.
#pragma once

#include <stdint.h>

typedef struct {
    uint32_t logical_block_count;
    uint32_t logical_block_size;
    uint32_t card_version;
    uint32_t card_type;
    uint32_t card_speed;
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint16_t manufacturing_month;
    uint16_t manufacturing_year;
} KoraHalSdInfo;

// The host controller at bring-up (the card itself is initialised by kora_hal_sdmmc_init_card).
void kora_hal_sdmmc_init(void);
bool kora_hal_sdmmc_init_card(void);
bool kora_hal_sd_alive(void);
bool kora_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t first_block, uint32_t count, uint32_t timeout_ms);
bool kora_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t first_block, uint32_t count, uint32_t timeout_ms);
bool kora_hal_sdmmc_get_card_info(KoraHalSdInfo* info);
