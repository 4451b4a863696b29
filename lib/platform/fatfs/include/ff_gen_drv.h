// The generic driver registry of the disk layer: up to two drivers, each with its logical unit.
#pragma once

#include "diskio.h"

typedef struct {
    DSTATUS (*disk_initialize)(BYTE lun);
    DSTATUS (*disk_status)(BYTE lun);
    DRESULT (*disk_read)(BYTE lun, BYTE* buff, LBA_t sector, UINT count);
    DRESULT (*disk_write)(BYTE lun, const BYTE* buff, LBA_t sector, UINT count);
    DRESULT (*disk_ioctl)(BYTE lun, BYTE cmd, void* buff);
} Diskio_drvTypeDef;

#define FATFS_MAX_DRIVERS 2

// Links `driver` for logical unit `lun` at the next drive number N and writes "N:/" to `path`
// (4 bytes). Answers 1 and changes nothing when both entries are taken.
#ifdef __cplusplus
extern "C" {
#endif
uint8_t FATFS_LinkDriverEx(const Diskio_drvTypeDef* driver, char* path, uint8_t lun);
// Forgets every link (a device reset).
void FATFS_UnlinkAll(void);
#ifdef __cplusplus
}
#endif
