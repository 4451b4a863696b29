// The FAT module's disk bridge to the SD/MMC host.
#pragma once

#include <stddef.h>

#include "ff_gen_drv.h"

extern const Diskio_drvTypeDef sd_fatfs_driver;

// Links the SD driver into the disk layer for `logical_unit_number`; writes "N:/" to `path`.
void fatfs_init(char* path, size_t logical_unit_number);
