#include "storage_ext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "diskio.h"
#include "fatfs/sd_diskio.h"
#include "kora/core/check.h"
#include "kora/core/log.h"
#include "kora_hal/kora_hal_sdmmc.h"

namespace {

constexpr const char* kTag = "StorageExt";
constexpr UINT kWorkBufferSize = 512;
constexpr DWORD kBackupPartitionSectors = 0x80000;

SDData* sd_of(void* ctx) { return static_cast<SDData*>(static_cast<StorageData*>(ctx)->data); }

// Every handle operation leaves the raw result and its mapping on the handle.
bool record(File* file, FRESULT result) {
    file->internal_error_id = result;
    file->error_id = storage_ext_parse_error(result);
    return file->error_id == FSE_OK;
}

void fill_info(const FILINFO& entry, FileInfo* info) {
    if (info == nullptr) return;
    info->size = entry.fsize;
    info->flags = (entry.fattrib & AM_DIR) ? 1 : 0;
}

// ---- files ------------------------------------------------------------------------------------

bool file_open(void* ctx, File* file, const char* path, FS_AccessMode access, FS_OpenMode open_mode) {
    auto* fil = static_cast<FIL*>(malloc(sizeof(FIL)));
    storage_set_storage_file_data(file, fil, static_cast<StorageData*>(ctx));
    BYTE mode = 0;
    if (access & FSAM_READ) mode |= FA_READ;
    if (access & FSAM_WRITE) mode |= FA_WRITE;
    if (open_mode & FSOM_OPEN_APPEND) {
        mode |= FA_OPEN_APPEND;
    } else if (open_mode & FSOM_OPEN_ALWAYS) {
        mode |= FA_OPEN_ALWAYS;
    }
    if (open_mode & FSOM_CREATE_NEW) mode |= FA_CREATE_NEW;
    if (open_mode & FSOM_CREATE_ALWAYS) mode |= FA_CREATE_ALWAYS;
    return record(file, f_open(fil, path, mode));
}

FIL* fil_of(void* ctx, File* file) {
    return static_cast<FIL*>(storage_get_storage_file_data(file, static_cast<StorageData*>(ctx)));
}

// Ends a handle: the backend object is freed and forgotten whatever its close returned.
bool release(void* ctx, File* file, void* object, FRESULT closed) {
    const bool ok = record(file, closed);
    free(object);
    storage_set_storage_file_data(file, nullptr, static_cast<StorageData*>(ctx));
    return ok;
}

bool file_close(void* ctx, File* file) {
    FIL* fil = fil_of(ctx, file);
    return release(ctx, file, fil, f_close(fil));
}

uint32_t file_read(void* ctx, File* file, void* buff, uint32_t count) {
    UINT moved = 0;
    record(file, f_read(fil_of(ctx, file), buff, count, &moved));
    return moved;
}

uint32_t file_write(void* ctx, File* file, const void* buff, uint32_t count) {
    UINT moved = 0;
    record(file, f_write(fil_of(ctx, file), buff, count, &moved));
    return moved;
}

bool file_seek(void* ctx, File* file, uint32_t offset, bool from_start) {
    FIL* fil = fil_of(ctx, file);
    const FSIZE_t target = from_start ? FSIZE_t(offset) : f_tell(fil) + offset;
    return record(file, f_lseek(fil, target));
}

uint64_t file_tell(void* ctx, File* file) {
    record(file, FR_OK);
    return f_tell(fil_of(ctx, file));
}

uint64_t file_size(void* ctx, File* file) {
    record(file, FR_OK);
    return f_size(fil_of(ctx, file));
}

bool file_truncate(void* ctx, File* file) { return record(file, f_truncate(fil_of(ctx, file))); }
bool file_sync(void* ctx, File* file) { return record(file, f_sync(fil_of(ctx, file))); }

bool file_eof(void* ctx, File* file) {
    record(file, FR_OK);
    return f_eof(fil_of(ctx, file)) != 0;
}

// ---- directories ------------------------------------------------------------------------------

DIR* dir_of(void* ctx, File* file) {
    return static_cast<DIR*>(storage_get_storage_file_data(file, static_cast<StorageData*>(ctx)));
}

bool dir_open(void* ctx, File* file, const char* path) {
    auto* dir = static_cast<DIR*>(malloc(sizeof(DIR)));
    storage_set_storage_file_data(file, dir, static_cast<StorageData*>(ctx));
    return record(file, f_opendir(dir, path));
}

bool dir_close(void* ctx, File* file) {
    DIR* dir = dir_of(ctx, file);
    return release(ctx, file, dir, f_closedir(dir));
}

bool dir_read(void* ctx, File* file, FileInfo* info, char* name, uint16_t name_length) {
    auto* entry = static_cast<FILINFO*>(malloc(sizeof(FILINFO)));
    const FRESULT result = f_readdir(dir_of(ctx, file), entry);
    record(file, result);
    if (result == FR_OK) {
        fill_info(*entry, info);
        if (name != nullptr && name_length > 0) snprintf(name, name_length, "%s", entry->fname);
        if (entry->fname[0] == '\0') file->error_id = FSE_NOT_EXIST;
    }
    free(entry);
    return file->error_id == FSE_OK;
}

bool dir_rewind(void* ctx, File* file) { return record(file, f_readdir(dir_of(ctx, file), nullptr)); }

// ---- paths ------------------------------------------------------------------------------------

FS_Error common_stat(void*, const char* path, FileInfo* info) {
    auto* entry = static_cast<FILINFO*>(malloc(sizeof(FILINFO)));
    const FRESULT result = f_stat(path, entry);
    if (result == FR_OK) fill_info(*entry, info);
    free(entry);
    return storage_ext_parse_error(result);
}

FS_Error common_remove(void*, const char* path) { return storage_ext_parse_error(f_unlink(path)); }
FS_Error common_mkdir(void*, const char* path) { return storage_ext_parse_error(f_mkdir(path)); }

FS_Error common_fs_info(void* ctx, const char*, uint64_t* total_space, uint64_t* free_space) {
    DWORD free_clusters = 0;
    FATFS* fs = nullptr;
    const FRESULT result = f_getfree(sd_of(ctx)->path, &free_clusters, &fs);
    if (result == FR_OK) {
        if (total_space != nullptr) *total_space = uint64_t(fs->n_fatent - 2) * fs->csize * 512;
        if (free_space != nullptr) *free_space = uint64_t(free_clusters) * fs->csize * 512;
    }
    return storage_ext_parse_error(result);
}

bool common_equivalent_path(const char* path1, const char* path2) { return strcasecmp(path1, path2) == 0; }

// ---- the volume -------------------------------------------------------------------------------

FS_Error format(void* ctx) {
    auto* storage = static_cast<StorageData*>(ctx);
    SDData* sd = sd_of(ctx);
    void* work = malloc(kWorkBufferSize);
    FRESULT result = f_mkfs(sd->path, FM_ANY, 0, work, kWorkBufferSize);
    free(work);
    storage->status = StorageStatusNotAccessible;
    if (result == FR_OK) {
        storage->status = StorageStatusNoFS;
        char label[16];
        snprintf(label, sizeof label, "%c:Torvane SD", sd->path[0]);
        result = f_setlabel(label);
    }
    if (result == FR_OK) {
        storage->status = StorageStatusNotMounted;
        result = f_mount(sd->fs, sd->path, 1);
        if (result == FR_OK) storage->status = StorageStatusOK;
    }
    return storage_ext_parse_error(result);
}

FS_Error info(void* ctx, SDInfo* out) {
    SDData* sd = sd_of(ctx);
    memset(out, 0, sizeof *out);
    FRESULT result = f_getlabel(sd->path, out->label, nullptr);
    if (result == FR_OK) {
        DWORD free_clusters = 0;
        FATFS* fs = nullptr;
        result = f_getfree(sd->path, &free_clusters, &fs);
        if (result == FR_OK) {
            out->fs_type = fs->fs_type >= FS_FAT12 && fs->fs_type <= FS_EXFAT ? SDFsType(fs->fs_type) : FST_UNKNOWN;
            out->kb_total = uint32_t(uint64_t(fs->n_fatent - 2) * fs->csize / 1024 * 512);
            out->kb_free = uint32_t(uint64_t(free_clusters) * fs->csize / 1024 * 512);
            out->cluster_size = fs->csize;
            out->sector_size = 512;
        }
    }
    KoraHalSdInfo card{};
    if (kora_hal_sdmmc_get_card_info(&card)) {
        out->manufacturer_id = card.manufacturer_id;
        memcpy(out->oem_id, card.oem_id, sizeof out->oem_id);
        memcpy(out->product_name, card.product_name, sizeof out->product_name);
        out->product_revision_major = card.product_revision_major;
        out->product_revision_minor = card.product_revision_minor;
        out->product_serial_number = card.product_serial_number;
        out->manufacturing_month = uint8_t(card.manufacturing_month);
        out->manufacturing_year = card.manufacturing_year;
    }
    return storage_ext_parse_error(result);
}

const char* prefix(void* ctx) { return sd_of(ctx)->path; }

FS_Error mount_proxy(void* ctx) { return storage_ext_mount(static_cast<StorageData*>(ctx)); }
FS_Error unmount_proxy(void* ctx) { return storage_ext_unmount(static_cast<StorageData*>(ctx)); }

const FS_Api fs_api = {
    {file_open, file_close, file_read, file_write, file_seek, file_tell, file_truncate, file_size, file_sync, file_eof},
    {dir_open, dir_close, dir_read, dir_rewind},
    {common_stat, common_remove, common_mkdir, common_fs_info, common_equivalent_path},
    {mount_proxy, unmount_proxy, format, info, prefix},
};

}  // namespace

FS_Error storage_ext_parse_error(FRESULT result) {
    switch (result) {
        case FR_OK: return FSE_OK;
        case FR_NOT_READY: return FSE_NOT_READY;
        case FR_NO_FILE:
        case FR_NO_PATH:
        case FR_NO_FILESYSTEM: return FSE_NOT_EXIST;
        case FR_INVALID_NAME: return FSE_INVALID_NAME;
        case FR_DENIED: return FSE_DENIED;
        case FR_EXIST: return FSE_EXIST;
        case FR_INVALID_OBJECT:
        case FR_INVALID_PARAMETER: return FSE_INVALID_PARAMETER;
        default: return FSE_INTERNAL;
    }
}

void storage_ext_init(StorageData* storage, size_t logical_unit_number) {
    auto* sd = static_cast<SDData*>(malloc(sizeof(SDData)));
    sd->fs = static_cast<FATFS*>(malloc(sizeof(FATFS)));
    sd->path = static_cast<char*>(malloc(4));
    storage->data = sd;
    storage->fs_api = &fs_api;
    fatfs_init(sd->path, logical_unit_number);
}

FS_Error storage_ext_init_bsp(void) { return kora_hal_sdmmc_init_card() ? FSE_OK : FSE_NOT_READY; }

FS_Error storage_ext_mount(StorageData* storage) {
    SDData* sd = static_cast<SDData*>(storage->data);
    const FRESULT result = f_mount(sd->fs, sd->path, 1);
    if (result == FR_OK) storage->status = StorageStatusOK;
    return storage_ext_parse_error(result);
}

FS_Error storage_ext_unmount(StorageData* storage) {
    SDData* sd = static_cast<SDData*>(storage->data);
    const FRESULT result = f_mount(nullptr, sd->path, 0);
    if (result == FR_OK) storage->status = StorageStatusNotReady;
    return storage_ext_parse_error(result);
}

FS_Error storage_ext_mk_partititons(void) {
    DWORD sectors = 0;
    const DRESULT ioctl = disk_ioctl(0, GET_SECTOR_COUNT, &sectors);
    if (ioctl != RES_OK) {
        KORA_LOG_E(kTag, "disk_ioctl failed: %d", int(ioctl));
        return FSE_INTERNAL;
    }
    void* work = malloc(kWorkBufferSize);
    const DWORD partitions[2] = {kBackupPartitionSectors, sectors - kBackupPartitionSectors};
    FRESULT result = f_fdisk(0, partitions, work);
    if (result != FR_OK) {
        KORA_LOG_E(kTag, "f_fdisk failed: %d", int(result));
    } else if ((result = f_mkfs("0:/", FM_EXFAT, 0, work, kWorkBufferSize)) != FR_OK) {
        KORA_LOG_E(kTag, "f_mkfs \"0:/\" failed: %d", int(result));
    } else if ((result = f_mkfs("1:/", FM_EXFAT, 0, work, kWorkBufferSize)) != FR_OK) {
        KORA_LOG_E(kTag, "f_mkfs \"1:/\" failed: %d", int(result));
    }
    free(work);
    return storage_ext_parse_error(result);
}
