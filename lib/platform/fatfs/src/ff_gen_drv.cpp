/*
 * Routes disk calls by drive number to linked drivers. Linking appends a driver and its lun to a
 * fixed table and writes the matching drive path; a disk call then uses its number as the table
 * index and forwards the lun. A number at or past the link count gets STA_NOINIT or RES_PARERR
 * instead.
 */
#include "ff_gen_drv.h"

namespace {

struct DiskEntry {
    bool initialised;
    const Diskio_drvTypeDef* driver;
    uint8_t lun;
};

struct {
    DiskEntry drv[FATFS_MAX_DRIVERS];
    uint8_t nbr;
} disk;

const DiskEntry* entry(BYTE pdrv) { return pdrv < disk.nbr ? &disk.drv[pdrv] : nullptr; }

}  // namespace

uint8_t FATFS_LinkDriverEx(const Diskio_drvTypeDef* driver, char* path, uint8_t lun) {
    if (disk.nbr >= FATFS_MAX_DRIVERS) return 1;
    disk.drv[disk.nbr] = {false, driver, lun};
    path[0] = char('0' + disk.nbr);
    path[1] = ':';
    path[2] = '/';
    path[3] = '\0';
    disk.nbr++;
    return 0;
}

void FATFS_UnlinkAll(void) { disk.nbr = 0; }

DSTATUS disk_initialize(BYTE pdrv) {
    if (pdrv >= disk.nbr) return STA_NOINIT;
    DiskEntry& e = disk.drv[pdrv];
    // Once initialisation has succeeded, repeated calls skip the driver. A result with STA_NOINIT
    // leaves the flag clear, so the next call tries again.
    if (e.initialised) return 0;
    const DSTATUS status = e.driver->disk_initialize(e.lun);
    e.initialised = (status & STA_NOINIT) == 0;
    return status;
}

DSTATUS disk_status(BYTE pdrv) {
    const DiskEntry* e = entry(pdrv);
    return e != nullptr ? e->driver->disk_status(e->lun) : STA_NOINIT;
}

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    const DiskEntry* e = entry(pdrv);
    return e != nullptr ? e->driver->disk_read(e->lun, buff, sector, count) : RES_PARERR;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    const DiskEntry* e = entry(pdrv);
    return e != nullptr ? e->driver->disk_write(e->lun, buff, sector, count) : RES_PARERR;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    const DiskEntry* e = entry(pdrv);
    return e != nullptr ? e->driver->disk_ioctl(e->lun, cmd, buff) : RES_PARERR;
}
