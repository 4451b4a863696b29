// The client side: requests through the service's queue, each released by its own api lock.
#include "storage.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/check.h"
#include "kora/core/kernel.h"
#include "kora/core/log.h"
#include "kora/core/thread.h"
#include "storage_internal.h"

namespace {

constexpr const char* kTag = "StorageApi";
constexpr size_t kMaxChunk = 65535;
constexpr uint32_t kClosed = 1;

// Pointers in the log are offsets from the start of RAM.
void* ram_offset(const void* pointer) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(pointer) - 0x20000000u); }
void* ram_offset(uint32_t address) { return reinterpret_cast<void*>(uintptr_t(address) - 0x20000000u); }

// Handle kinds are never mixed: a file call on a directory handle (or the reverse) would make the
// backend read the wrong object.
bool is_dir_command(StorageCommand command) {
    return command == StorageCommandDirClose || command == StorageCommandDirRead || command == StorageCommandDirRewind;
}

void file_request(File* file, StorageCommand command, SAData* data, SAReturn* result) {
    kora_check(file != nullptr, "null file handle");
    if (is_dir_command(command)) {
        kora_check(file->type != FileTypeOpenFile, "directory call on a file handle");
    } else {
        kora_check(file->type != FileTypeOpenDir, "file call on a directory handle");
    }
    storage_send_request(file->storage, command, data, result);
}

// An open handle is closed before it is opened again; reopening it would leave its first path
// registered as open for good.
void check_can_open(const File* file) {
    kora_check(file != nullptr, "null file handle");
    kora_check(file->type == FileTypeClosed, "handle is already open");
}

// Sets bit 0 of the context's flag when any file or directory is closed.
void on_close_event(const void* message, void* context) {
    const auto* event = static_cast<const StorageEvent*>(message);
    if (event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        kora_event_flag_set(static_cast<KoraEventFlag*>(context), kClosed);
    }
}

// Sends the open until the path is not held open elsewhere, retrying after each close for at
// most STORAGE_OPEN_WAIT_LIMIT_MS in all. The wait has an end because a holder may never close:
// the caller's own thread (a file that names itself, a tree walk meeting a path twice) or a
// thread that ended without closing. The service cannot tell these from a handle that another
// thread will close in a moment (handles may pass between threads), so every holder gets the
// same time: longer than any turn a client keeps a shared file (a settings file's save is a few
// block writes), short enough that the caller ends on "file is already open" instead of hanging.
bool open_with_retry(File* file, StorageCommand command, SAData* data, const char* what, const char* path) {
    kora_check(file != nullptr && file->storage != nullptr);
    KoraEventFlag* closed = kora_event_flag_alloc();
    KoraPubSubSubscription* subscription = kora_pubsub_subscribe(file->storage->pubsub, on_close_event, closed);
    SAReturn result{};
    const uint32_t start = kora_get_tick();
    for (;;) {
        storage_send_request(file->storage, command, data, &result);
        if (result.bool_value || file->error_id != FSE_ALREADY_OPEN) break;
        const uint32_t waited = kora_get_tick() - start;
        if (waited >= STORAGE_OPEN_WAIT_LIMIT_MS ||
            kora_event_flag_wait(closed, kClosed, KoraFlagWaitAny, STORAGE_OPEN_WAIT_LIMIT_MS - waited) ==
                KoraFlagErrorTimeout) {
            KORA_LOG_W(kTag, "%s %s still open elsewhere after %u ms", what, path, unsigned(STORAGE_OPEN_WAIT_LIMIT_MS));
            break;
        }
    }
    kora_pubsub_unsubscribe(file->storage->pubsub, subscription);
    kora_event_flag_free(closed);
    KORA_LOG_T(kTag, "%s %p - %p open (%s)", what, ram_offset(file), ram_offset(file->file_id), path);
    return result.bool_value;
}

// Moves `size` bytes in chunks the 16-bit request count can carry.
size_t transfer(File* file, StorageCommand command, uint8_t* buff, size_t size) {
    size_t total = 0;
    while (total < size) {
        const size_t chunk = size - total < kMaxChunk ? size - total : kMaxChunk;
        SAData data{};
        SAReturn result{};
        if (command == StorageCommandFileRead) {
            data.fread = {file, buff + total, uint16_t(chunk)};
        } else {
            data.fwrite = {file, buff + total, uint16_t(chunk)};
        }
        file_request(file, command, &data, &result);
        total += result.uint16_value;
        if (file->error_id != FSE_OK || result.uint16_value < chunk) break;
    }
    return total;
}

FS_Error path_request(Storage* storage, StorageCommand command, const char* path) {
    SAData data{};
    SAReturn result{};
    data.path = {path, kora_thread_get_current_id()};
    storage_send_request(storage, command, &data, &result);
    return result.error_value;
}

}  // namespace

void storage_send_request(Storage* storage, StorageCommand command, SAData* data, SAReturn* result) {
    kora_check(storage != nullptr);
    if (command == StorageCommandFileOpen) data->fopen.file->type = FileTypeOpenFile;
    if (command == StorageCommandDirOpen) data->dopen.file->type = FileTypeOpenDir;
    StorageMessage message = {kora_api_lock_alloc(), command, data, result};
    kora_check(kora_message_queue_put(storage->message_queue, &message, KoraWaitForever) == KoraStatusOk);
    kora_api_lock_wait_and_free(message.lock);
}

// ---- handles ----------------------------------------------------------------------------------

File* storage_file_alloc(Storage* storage) {
    kora_check(storage != nullptr);
    auto* file = static_cast<File*>(malloc(sizeof(File)));
    file->storage = storage;
    file->type = FileTypeClosed;
    KORA_LOG_T(kTag, "File/Dir %p alloc", ram_offset(file));
    return file;
}

void storage_file_free(File* file) {
    kora_check(file != nullptr);
    if (storage_file_is_open(file)) {
        if (storage_file_is_dir(file)) {
            storage_dir_close(file);
        } else {
            storage_file_close(file);
        }
    }
    KORA_LOG_T(kTag, "File/Dir %p free", ram_offset(file));
    free(file);
}

bool storage_file_is_open(File* file) {
    kora_check(file != nullptr, "null file handle");
    return file->type != FileTypeClosed;
}
bool storage_file_is_dir(File* file) {
    kora_check(file != nullptr, "null file handle");
    return file->type == FileTypeOpenDir;
}
FS_Error storage_file_get_error(File* file) {
    kora_check(file != nullptr, "null file handle");
    return file->error_id;
}
int32_t storage_file_get_internal_error(File* file) {
    kora_check(file != nullptr, "null file handle");
    return file->internal_error_id;
}

const char* storage_error_get_desc(FS_Error error) {
    switch (error) {
        case FSE_OK: return "OK";
        case FSE_NOT_READY: return "filesystem not ready";
        case FSE_EXIST: return "file/dir already exist";
        case FSE_NOT_EXIST: return "file/dir not exist";
        case FSE_INVALID_PARAMETER: return "invalid parameter";
        case FSE_DENIED: return "access denied";
        case FSE_INVALID_NAME: return "invalid name/path";
        case FSE_INTERNAL: return "internal error";
        case FSE_NOT_IMPLEMENTED: return "function not implemented";
        case FSE_ALREADY_OPEN: return "file is already open";
    }
    return "unknown error";
}

const char* filesystem_api_error_get_desc(FS_Error error) { return storage_error_get_desc(error); }
bool file_info_is_dir(const FileInfo* info) { return (info->flags & 1) != 0; }

KoraPubSub* storage_get_pubsub(Storage* storage) {
    kora_check(storage != nullptr);
    return storage->pubsub;
}

// ---- files ------------------------------------------------------------------------------------

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    check_can_open(file);
    SAData data{};
    data.fopen = {file, path, access_mode, open_mode, kora_thread_get_current_id()};
    return open_with_retry(file, StorageCommandFileOpen, &data, "File", path);
}

bool storage_file_close(File* file) {
    SAData data{};
    SAReturn result{};
    data.file.file = file;
    file_request(file, StorageCommandFileClose, &data, &result);
    KORA_LOG_T(kTag, "File %p - %p closed", ram_offset(file), ram_offset(file->file_id));
    file->type = FileTypeClosed;
    return result.bool_value;
}

size_t storage_file_read(File* file, void* buff, size_t to_read) {
    return transfer(file, StorageCommandFileRead, static_cast<uint8_t*>(buff), to_read);
}

size_t storage_file_write(File* file, const void* buff, size_t to_write) {
    return transfer(file, StorageCommandFileWrite, static_cast<uint8_t*>(const_cast<void*>(buff)), to_write);
}

namespace {
SAReturn simple_file_request(File* file, StorageCommand command) {
    SAData data{};
    SAReturn result{};
    data.file.file = file;
    file_request(file, command, &data, &result);
    return result;
}
}  // namespace

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    SAData data{};
    SAReturn result{};
    data.fseek = {file, offset, from_start};
    file_request(file, StorageCommandFileSeek, &data, &result);
    return result.bool_value;
}

uint64_t storage_file_tell(File* file) { return simple_file_request(file, StorageCommandFileTell).uint64_value; }
uint64_t storage_file_size(File* file) { return simple_file_request(file, StorageCommandFileSize).uint64_value; }
bool storage_file_truncate(File* file) { return simple_file_request(file, StorageCommandFileTruncate).bool_value; }
bool storage_file_sync(File* file) { return simple_file_request(file, StorageCommandFileSync).bool_value; }
bool storage_file_eof(File* file) { return simple_file_request(file, StorageCommandFileEof).bool_value; }

bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info{};
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

// ---- directories ------------------------------------------------------------------------------

bool storage_dir_open(File* file, const char* path) {
    check_can_open(file);
    SAData data{};
    data.dopen = {file, path, kora_thread_get_current_id()};
    return open_with_retry(file, StorageCommandDirOpen, &data, "Dir", path);
}

bool storage_dir_close(File* file) {
    const bool result = simple_file_request(file, StorageCommandDirClose).bool_value;
    KORA_LOG_T(kTag, "Dir %p - %p closed", ram_offset(file), ram_offset(file->file_id));
    file->type = FileTypeClosed;
    return result;
}

bool storage_dir_read(File* file, FileInfo* info, char* name, uint16_t name_length) {
    SAData data{};
    SAReturn result{};
    data.dread = {file, info, name, name_length};
    file_request(file, StorageCommandDirRead, &data, &result);
    return result.bool_value;
}

bool storage_dir_rewind(File* file) { return simple_file_request(file, StorageCommandDirRewind).bool_value; }

// ---- paths ------------------------------------------------------------------------------------

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* info) {
    SAData data{};
    SAReturn result{};
    data.cstat = {path, info, kora_thread_get_current_id()};
    storage_send_request(storage, StorageCommandCommonStat, &data, &result);
    return result.error_value;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandCommonMkDir, path);
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    const FS_Error error = storage_common_mkdir(storage, path);
    return error == FSE_OK || error == FSE_EXIST;
}

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
    SAData data{};
    SAReturn result{};
    data.ctimestamp = {path, timestamp, kora_thread_get_current_id()};
    storage_send_request(storage, StorageCommandCommonTimestamp, &data, &result);
    return result.error_value;
}

FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space,
                                bool* is_read_only) {
    SAData data{};
    SAReturn result{};
    data.cfsinfo = {fs_path, total_space, free_space, is_read_only, kora_thread_get_current_id()};
    storage_send_request(storage, StorageCommandCommonFSInfo, &data, &result);
    return result.error_value;
}

void storage_common_resolve_path(Storage* storage, KoraString* path) {
    SAData data{};
    SAReturn result{};
    data.cresolvepath = {path, kora_thread_get_current_id()};
    storage_send_request(storage, StorageCommandCommonResolvePath, &data, &result);
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir) {
    SAData data{};
    SAReturn result{};
    data.cequivpath = {path1, path2, check_subdir, kora_thread_get_current_id()};
    storage_send_request(storage, StorageCommandCommonEquivalentPath, &data, &result);
    return result.bool_value;
}

void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, KoraString* nextfilename, uint8_t max_len) {
    KoraString* candidate = kora_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t n = 0;
    while (storage_common_stat(storage, kora_string_get_cstr(candidate), nullptr) == FSE_OK) {
        n++;
        kora_string_printf(candidate, "%s/%s%d%s", dirname, filename, int(n), fileextension);
    }
    if (n != 0 && strlen(filename) < max_len) {
        kora_string_printf(nextfilename, "%s%d", filename, int(n));
    } else {
        kora_string_set_str(nextfilename, filename);
    }
    kora_string_free(candidate);
}

// ---- the card ---------------------------------------------------------------------------------

FS_Error storage_sd_format(Storage* storage, const char* path) { return path_request(storage, StorageCommandSDFormat, path); }
FS_Error storage_sd_make_partitions(Storage* storage) { return path_request(storage, StorageCommandSDMakePartitions, "/"); }
FS_Error storage_sd_mount(Storage* storage, const char* path) { return path_request(storage, StorageCommandSDMount, path); }
FS_Error storage_sd_unmount(Storage* storage, const char* path) { return path_request(storage, StorageCommandSDUnmount, path); }
FS_Error storage_sd_status(Storage* storage, const char* path) { return path_request(storage, StorageCommandSDStatus, path); }

FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info) {
    SAData data{};
    SAReturn result{};
    data.sdinfo = {path, info, kora_thread_get_current_id()};
    storage_send_request(storage, StorageCommandSDInfo, &data, &result);
    return result.error_value;
}

bool storage_backup_read_only(Storage* storage, bool read_only) {
    SAData data{};
    SAReturn result{};
    data.readonly.readonly = read_only;
    storage_send_request(storage, StorageCommandBackupReadOnly, &data, &result);
    return result.bool_value;
}
