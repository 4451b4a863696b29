// The SD-card backend: the card's two partitions as FAT/exFAT volumes through the FAT module.
#pragma once

#include "ff.h"
#include "storage_internal.h"

typedef struct {
    FATFS* fs;   // owned work area
    char* path;  // "0:/" or "1:/", written when the volume is linked to the disk layer
} SDData;

void storage_ext_init(StorageData* storage, size_t logical_unit_number);
FS_Error storage_ext_init_bsp(void);
FS_Error storage_ext_mount(StorageData* storage);
FS_Error storage_ext_unmount(StorageData* storage);
// Repartitions (256 MiB + the rest) and formats the whole card as exFAT.
FS_Error storage_ext_mk_partititons(void);
FS_Error storage_ext_parse_error(FRESULT result);
