// DfuSe firmware images: the whole-file CRC, the prefix/suffix checks, and a walk over every
// image element that hands the element's data to a callback page by page.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "services/storage/storage.h"
#include "toolbox/crc32_calc.h"
#include "toolbox/update_lib/dfu_layout.h"

typedef struct {
    uint16_t vendor;
    uint16_t product;
    uint16_t device;
} DfuValidationParams;

extern const DfuValidationParams hlx_dfu_params;  // vendor 0x0483, product 0xDF11, device 0xFFFF

typedef bool (*DfuPageTaskCb)(uint8_t page, const uint8_t* data, uint16_t length);
typedef void (*DfuPageTaskProgressCb)(uint8_t percent, void* context);
typedef bool (*DfuAddressValidationCb)(size_t address);

typedef struct {
    DfuPageTaskCb task_cb;
    DfuPageTaskProgressCb progress_cb;
    DfuAddressValidationCb address_cb;  // may be null
    void* context;
} DfuUpdateTask;

typedef enum : uint8_t {
    UpdateBlockResult_Unknown = 0,
    UpdateBlockResult_OK = 1,
    UpdateBlockResult_Skipped = 2,
    UpdateBlockResult_Failed = 3,
} DfuUpdateBlockResult;

typedef enum : uint8_t {
    DfuCrcMatch = 0,
    DfuCrcMismatch = 1,    // read whole, and its CRC is not the suffix's
    DfuCrcReadError = 2,   // could not be read whole (the card failed)
} DfuCrcResult;

// The CRC-32 of the whole file (suffix included) is 0xFFFFFFFF; the result tells a file that
// disagrees from one that could not be read.
DfuCrcResult dfu_file_check_crc(File* file, FileCrcProgressCb progress_cb, void* context);
// dfu_file_check_crc gave DfuCrcMatch.
bool dfu_file_validate_crc(File* file, FileCrcProgressCb progress_cb, void* context);
// Number of targets, 0 when the prefix or the suffix is not valid. The prefix's image size may
// be the file without its suffix or the whole file.
uint8_t dfu_file_validate_headers(File* file, const DfuValidationParams* params);
// Proves the structure of `targets` targets against the internal flash without writing anything
// (dfu_layout.h); run it before the first erase.
DfuLayoutReport dfu_file_validate_structure(File* file, uint8_t targets);
// Walks every element of `targets` targets; false at the first failed element or bad structure.
// Empty elements are skipped quietly; elements whose first and last byte the address callback
// both reject, with a warning. An element with only one of them accepted, or one past 0xFFFFFFFF,
// fails the walk.
bool dfu_file_process_targets(const DfuUpdateTask* task, File* file, uint8_t targets);
