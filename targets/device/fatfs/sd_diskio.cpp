#include "fatfs/sd_diskio.h"

#include "kora_hal/kora_hal_sdmmc.h"

namespace {

constexpr uint32_t kTimeoutMs = 10000;

DSTATUS sd_initialize(BYTE) { return 0; }

DSTATUS sd_status(BYTE) { return kora_hal_sd_alive() ? 0 : STA_NOINIT; }

DRESULT sd_read(BYTE, BYTE* buff, LBA_t sector, UINT count) {
    return kora_hal_sdmmc_read_blocks(buff, sector, count, kTimeoutMs) ? RES_OK : RES_ERROR;
}

DRESULT sd_write(BYTE, const BYTE* buff, LBA_t sector, UINT count) {
    return kora_hal_sdmmc_write_blocks(buff, sector, count, kTimeoutMs) ? RES_OK : RES_ERROR;
}

DRESULT sd_ioctl(BYTE lun, BYTE cmd, void* buff) {
    if (sd_status(lun) != 0) return RES_NOTRDY;
    KoraHalSdInfo info{};
    switch (cmd) {
        case CTRL_SYNC: return RES_OK;
        case GET_SECTOR_COUNT:
            if (!kora_hal_sdmmc_get_card_info(&info)) return RES_ERROR;
            *static_cast<DWORD*>(buff) = info.logical_block_count;
            return RES_OK;
        case GET_SECTOR_SIZE:
            if (!kora_hal_sdmmc_get_card_info(&info)) return RES_ERROR;
            *static_cast<WORD*>(buff) = WORD(info.logical_block_size);
            return RES_OK;
        case GET_BLOCK_SIZE:
            if (!kora_hal_sdmmc_get_card_info(&info)) return RES_ERROR;
            *static_cast<DWORD*>(buff) = info.logical_block_size;
            return RES_OK;
        default: return RES_PARERR;
    }
}

}  // namespace

const Diskio_drvTypeDef sd_fatfs_driver = {sd_initialize, sd_status, sd_read, sd_write, sd_ioctl};

void fatfs_init(char* path, size_t logical_unit_number) {
    (void)FATFS_LinkDriverEx(&sd_fatfs_driver, path, uint8_t(logical_unit_number));
}
