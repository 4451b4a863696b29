// The SD/MMC host: bringing the card up and moving 512-byte blocks.
#pragma once

#include <stdint.h>

typedef enum : uint8_t { KoraHalSdVersion1 = 0, KoraHalSdVersion2 = 1 } KoraHalSdVersion;
typedef enum : uint8_t {
    KoraHalSdTypeSC = 0,
    KoraHalSdTypeHCXC = 1,
    KoraHalSdTypeMMCLowCapacity = 2,
    KoraHalSdTypeMMCHighCapacity = 3,
} KoraHalSdType;
typedef enum : uint8_t { KoraHalSdSpeedNormal = 0, KoraHalSdSpeedHigh = 1, KoraHalSdSpeedUltraHigh = 2 } KoraHalSdSpeed;

// Error bits of a card operation (the first four are the host's data-error status bits).
typedef enum : uint32_t {
    KoraHalSdErrorNone = 0,
    KoraHalSdErrorDataCrcFail = 0x2,
    KoraHalSdErrorDataTimeout = 0x8,
    KoraHalSdErrorTxUnderrun = 0x10,
    KoraHalSdErrorRxOverrun = 0x20,
    KoraHalSdErrorAddrMisaligned = 0x40,
    KoraHalSdErrorBlockLenErr = 0x80,
    KoraHalSdErrorEraseSeqErr = 0x100,
    KoraHalSdErrorBadEraseParam = 0x200,
    KoraHalSdErrorWriteProtViolation = 0x400,
    KoraHalSdErrorLockUnlockFailed = 0x800,
    KoraHalSdErrorComCrcFailed = 0x1000,
    KoraHalSdErrorIllegalCmd = 0x2000,
    KoraHalSdErrorCardEccFailed = 0x4000,
    KoraHalSdErrorCcErr = 0x8000,
    KoraHalSdErrorGeneralUnknownErr = 0x10000,
    KoraHalSdErrorStreamReadUnderrun = 0x20000,
    KoraHalSdErrorStreamWriteOverrun = 0x40000,
    KoraHalSdErrorCidCsdOverwrite = 0x80000,
    KoraHalSdErrorWpEraseSkip = 0x100000,
    KoraHalSdErrorCardEccDisabled = 0x200000,
    KoraHalSdErrorEraseReset = 0x400000,
    KoraHalSdErrorAkeSeqErr = 0x800000,
    KoraHalSdErrorInvalidVoltRange = 0x1000000,
    KoraHalSdErrorAddrOutOfRange = 0x2000000,
    KoraHalSdErrorRequestNotApplicable = 0x4000000,
    KoraHalSdErrorParam = 0x8000000,
    KoraHalSdErrorUnsupportedFeature = 0x10000000,
    KoraHalSdErrorBusy = 0x20000000,
    KoraHalSdErrorDma = 0x40000000,
    KoraHalSdErrorTimeout = 0x80000000,
} KoraHalSdError;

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

// The host controller at bring-up: the card not alive, "Init OK". Transfers are waited for by
// polling (the bring-up runs before the kernel is used for it).
void kora_hal_sdmmc_init(void);
// Brings the card up (an eMMC device first, then an SD card): identity, capacity, widest bus,
// fastest clock. The card is alive when this answers true.
bool kora_hal_sdmmc_init_card(void);
bool kora_hal_sd_alive(void);
// 512-byte blocks by the host's DMA; 0 blocks answer true; past the card's end is refused ("Address
// out of range"); an unaligned buffer goes a block at a time through a bounce buffer. A failed
// transfer marks the card not alive.
bool kora_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t first_block, uint32_t count, uint32_t timeout_ms);
bool kora_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t first_block, uint32_t count, uint32_t timeout_ms);
bool kora_hal_sdmmc_get_card_info(KoraHalSdInfo* info);
