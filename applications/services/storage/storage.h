// The storage client API: every file-system access goes through the storage service thread.
// Each call sends one request to the service ("storage" record) and sleeps until it is done.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kora/core/event_flag.h"
#include "kora/core/pubsub.h"
#include "kora/core/string.h"

typedef struct Storage Storage;

typedef enum : uint8_t { FileTypeClosed = 0, FileTypeOpenDir = 1, FileTypeOpenFile = 2 } FileType;

typedef enum : uint8_t {
    FSE_OK = 0,
    FSE_NOT_READY = 1,
    FSE_EXIST = 2,
    FSE_NOT_EXIST = 3,
    FSE_INVALID_PARAMETER = 4,
    FSE_DENIED = 5,
    FSE_INVALID_NAME = 6,
    FSE_INTERNAL = 7,
    FSE_NOT_IMPLEMENTED = 8,
    FSE_ALREADY_OPEN = 9,
} FS_Error;

typedef uint8_t FS_AccessMode;
enum : uint8_t { FSAM_READ = 1, FSAM_WRITE = 2, FSAM_READ_WRITE = 3 };

typedef uint8_t FS_OpenMode;
enum : uint8_t {
    FSOM_OPEN_EXISTING = 1,
    FSOM_OPEN_ALWAYS = 2,
    FSOM_OPEN_APPEND = 4,
    FSOM_CREATE_NEW = 8,
    FSOM_CREATE_ALWAYS = 16,
};

typedef struct {
    uint32_t file_id;  // the service's registry entry for this handle (a RAM address)
    FileType type;
    FS_Error error_id;
    int32_t internal_error_id;  // the backend's own code
    Storage* storage;
} File;

typedef struct {
    uint8_t flags;  // bit 0: directory
    uint64_t size;
} FileInfo;

typedef enum : uint8_t { FST_UNKNOWN = 0, FST_FAT12, FST_FAT16, FST_FAT32, FST_EXFAT } SDFsType;

typedef struct {
    SDFsType fs_type;
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size;  // sectors per cluster
    uint16_t sector_size;
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} SDInfo;

typedef enum : uint8_t {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

typedef struct {
    StorageEventType type;
} StorageEvent;

typedef enum : uint8_t {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    StorageCommandSDUnmount = 21,
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandSDMount = 25,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
} StorageCommand;

// The request records (the caller zero-fills before setting fields).
typedef union {
    struct { File* file; const char* path; FS_AccessMode access_mode; FS_OpenMode open_mode; void* thread_id; } fopen;
    struct { File* file; void* buff; uint16_t bytes_to_read; } fread;
    struct { File* file; const void* buff; uint16_t bytes_to_write; } fwrite;
    struct { File* file; uint32_t offset; bool from_start; } fseek;
    struct { File* file; const char* path; void* thread_id; } dopen;
    struct { File* file; FileInfo* fileinfo; char* name; uint16_t name_length; } dread;
    struct { const char* path; uint32_t* timestamp; void* thread_id; } ctimestamp;
    struct { const char* path; FileInfo* fileinfo; void* thread_id; } cstat;
    struct { const char* fs_path; uint64_t* total_space; uint64_t* free_space; bool* is_read_only; void* thread_id; } cfsinfo;
    struct { KoraString* path; void* thread_id; } cresolvepath;
    struct { const char* path1; const char* path2; bool check_subdir; void* thread_id; } cequivpath;
    struct { uint32_t id; } error;
    struct { File* file; } file;
    struct { const char* path; void* thread_id; } path;
    struct { const char* path; SDInfo* info; void* thread_id; } sdinfo;
    struct { bool readonly; } readonly;
} SAData;

typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
    const char* cstring_value;
} SAReturn;

typedef struct {
    KoraApiLock lock;
    StorageCommand command;
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

// ---- handles ----------------------------------------------------------------------------------
File* storage_file_alloc(Storage* storage);
// Closes an open handle first.
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
int32_t storage_file_get_internal_error(File* file);
const char* storage_error_get_desc(FS_Error error);
const char* filesystem_api_error_get_desc(FS_Error error);
bool file_info_is_dir(const FileInfo* info);
KoraPubSub* storage_get_pubsub(Storage* storage);

// ---- files ------------------------------------------------------------------------------------
// How long an open waits, in all, for the handle that holds its path to be closed.
#define STORAGE_OPEN_WAIT_LIMIT_MS 2000u

// A path open through another handle makes the call wait for a close, then retry; after
// STORAGE_OPEN_WAIT_LIMIT_MS it fails with FSE_ALREADY_OPEN (the holder may be the caller).
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool storage_file_close(File* file);
// Chunks of at most 65535 bytes; stops at an error or a short chunk.
size_t storage_file_read(File* file, void* buff, size_t to_read);
size_t storage_file_write(File* file, const void* buff, size_t to_write);
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_truncate(File* file);
bool storage_file_sync(File* file);
bool storage_file_eof(File* file);
bool storage_file_exists(Storage* storage, const char* path);

// ---- directories ------------------------------------------------------------------------------
bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
// False at the end (FSE_NOT_EXIST) or on error.
bool storage_dir_read(File* file, FileInfo* info, char* name, uint16_t name_length);
bool storage_dir_rewind(File* file);

// ---- paths ------------------------------------------------------------------------------------
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* info);
FS_Error storage_common_remove(Storage* storage, const char* path);
FS_Error storage_common_mkdir(Storage* storage, const char* path);
bool storage_simply_mkdir(Storage* storage, const char* path);
FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space,
                                bool* is_read_only);
// Rewrites the per-application aliases in place (with folder creation).
void storage_common_resolve_path(Storage* storage, KoraString* path);
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir);
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, KoraString* nextfilename, uint8_t max_len);

// ---- the card ---------------------------------------------------------------------------------
FS_Error storage_sd_format(Storage* storage, const char* path);
// The path must be exactly "/".
FS_Error storage_sd_make_partitions(Storage* storage);
FS_Error storage_sd_mount(Storage* storage, const char* path);
FS_Error storage_sd_unmount(Storage* storage, const char* path);
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info);
FS_Error storage_sd_status(Storage* storage, const char* path);
bool storage_backup_read_only(Storage* storage, bool read_only);

// Sends one request and waits for it (the procedure behind every operation above).
void storage_send_request(Storage* storage, StorageCommand command, SAData* data, SAReturn* result);
