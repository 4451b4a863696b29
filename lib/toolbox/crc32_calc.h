// The standard CRC-32 (IEEE 802.3, zlib), computed a nibble at a time with a 64-byte table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "services/storage/storage.h"

typedef void (*FileCrcProgressCb)(uint8_t progress, void* context);

// Continues a finished CRC over `size` more bytes (start with 0); pieces give the same result
// as the whole.
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);
// CRC of the whole content of an open file into `crc`, read from its start in 512-byte chunks;
// the callback (may be null) gets the percentage after every full chunk. False when the file
// could not be read whole (the seek to its start or a read failed, or it ended early): a file
// read in part has no CRC.
bool crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context, uint32_t* crc);
