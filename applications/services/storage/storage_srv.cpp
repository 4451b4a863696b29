// The storage service: owns the card's two volumes, resolves per-application aliases, keeps
// the registry of open handles and serves the requests one at a time.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "kora/core/check.h"
#include "kora/core/log.h"
#include "kora/core/record.h"
#include "kora/core/thread.h"
#include "kora_hal/kora_hal_rtc.h"
#include "storage_ext.h"
#include "storage_internal.h"
#include "storage_posix.h"

namespace {

constexpr const char* kTag = "Storage";
// 512 MiB plus one MiB less a byte. A partition of 512 MiB with a fractional rest still passes,
// while 513 MiB (0x20100000) is rejected.
constexpr uint64_t kBackupSizeLimit = 0x200FFFFFull;

// ---- paths ------------------------------------------------------------------------------------

void replace_prefix(KoraString* path, size_t length, const char* root, const char* appid) {
    // The tail is copied out first because the printf overwrites path. For "/data/x" with length 5
    // and appid "demo" the tail is "/x", and the result is "/ext/apps_data/demo/x".
    KoraString* rest = kora_string_alloc_set_str(kora_string_get_cstr(path) + length);
    kora_string_printf(path, "%s%s", root, appid);
    kora_string_cat(path, rest);
    kora_string_free(rest);
}

// Gate for requests that name a path. A path outside both volumes gives FSE_INVALID_NAME, a volume
// that is not OK gives FSE_NOT_READY. The result is null exactly when the error is not FSE_OK.
StorageData* volume_or_error(Storage* app, const KoraString* path, FS_Error* error) {
    const StorageType type = storage_get_type_by_path(path);
    if (type == ST_MAX) {
        *error = FSE_INVALID_NAME;
        return nullptr;
    }
    StorageData* volume = &app->storage[type];
    if (volume->status != StorageStatusOK) {
        *error = FSE_NOT_READY;
        return nullptr;
    }
    *error = FSE_OK;
    return volume;
}

// The backend's path: its prefix, then the aliased path without its root.
const char* backend_path(Storage* app, StorageData* volume) {
    // The index is recovered by pointer arithmetic, so volume must be an element of app->storage
    // and not a copy.
    const StorageType type = StorageType(volume - app->storage);
    kora_check(type <= ST_EXT, "Invalid storage type");
    const char* aliased = kora_string_get_cstr(app->path_aliased);
    const size_t size = kora_string_size(app->path_aliased);
    kora_string_set_str(app->path_storage, volume->fs_api->storage.prefix(volume));
    // Both roots, "/ext" and "/bkp", are four characters long. "/ext/a.txt" contributes "/a.txt"
    // after the prefix, while a bare "/ext" contributes nothing and yields the prefix alone.
    kora_string_cat_str(app->path_storage, size > 4 ? aliased + 4 : "");
    return kora_string_get_cstr(app->path_storage);
}

// The volume whose registry holds the handle, or null.
StorageData* volume_of_file(Storage* app, const File* file) {
    // Looks only at the registries and not at the volume status, so a handle opened earlier is
    // still found after its volume has left StorageStatusOK.
    for (StorageData& volume : app->storage) {
        if (storage_has_file(file, &volume)) return &volume;
    }
    return nullptr;
}

// The event lives on this stack frame, so a subscriber must not keep the pointer after the publish
// call returns.
void publish(Storage* app, StorageEventType type) {
    StorageEvent event{type};
    kora_pubsub_publish(app->pubsub, &event);
}

// Decides whether storage_process_message fills path_aliased before dispatch. A new command that
// carries a path must be listed here, and in path_of too if its record is not the plain path
// record.
bool is_path_command(StorageCommand command) {
    switch (command) {
        case StorageCommandFileOpen:
        case StorageCommandDirOpen:
        case StorageCommandCommonTimestamp:
        case StorageCommandCommonStat:
        case StorageCommandCommonRemove:
        case StorageCommandCommonMkDir:
        case StorageCommandCommonFSInfo:
        case StorageCommandSDFormat:
        case StorageCommandSDMakePartitions:
        case StorageCommandSDUnmount:
        case StorageCommandSDInfo:
        case StorageCommandSDStatus:
        case StorageCommandSDMount: return true;
        default: return false;
    }
}

struct PathRequest {
    const char* path;
    void* thread_id;
};

// Selects the union member that belongs to the command. The default covers remove, mkdir, format,
// partitioning, mount, unmount and status, which share the plain path record.
PathRequest path_of(StorageCommand command, const SAData* d) {
    switch (command) {
        case StorageCommandFileOpen: return {d->fopen.path, d->fopen.thread_id};
        case StorageCommandDirOpen: return {d->dopen.path, d->dopen.thread_id};
        case StorageCommandCommonTimestamp: return {d->ctimestamp.path, d->ctimestamp.thread_id};
        case StorageCommandCommonStat: return {d->cstat.path, d->cstat.thread_id};
        case StorageCommandCommonFSInfo: return {d->cfsinfo.fs_path, d->cfsinfo.thread_id};
        case StorageCommandSDInfo: return {d->sdinfo.path, d->sdinfo.thread_id};
        default: return {d->path.path, d->path.thread_id};
    }
}

// ---- handle commands --------------------------------------------------------------------------

// The volume an open may use, or null with the handle's error set (the volume's own error, or
// FSE_ALREADY_OPEN when the aliased path is registered already).
StorageData* volume_for_open(Storage* app, File* file) {
    FS_Error error;
    // Expects path_aliased to hold the resolved path already. Files and directories share one
    // registry, so a path open as either one blocks a second open, even if both only read.
    StorageData* volume = volume_or_error(app, app->path_aliased, &error);
    if (volume == nullptr) {
        file->error_id = error;
    } else if (storage_path_already_open(app->path_aliased, volume)) {
        file->error_id = FSE_ALREADY_OPEN;
        volume = nullptr;
    }
    return volume;
}

void file_open(Storage* app, SAData* d, SAReturn* r) {
    File* file = d->fopen.file;
    const bool write = (d->fopen.access_mode & FSAM_WRITE) != 0;
    StorageData* volume = volume_for_open(app, file);
    r->bool_value = false;
    if (volume == nullptr) return;
    // Denied before anything is registered, so a refused write open leaves neither an entry nor a
    // new timestamp.
    if (write && volume->read_only) {
        file->error_id = FSE_DENIED;
        return;
    }
    if (write) storage_data_timestamp(volume);
    // Registration comes before the backend call because storage_set_storage_file_data needs an
    // existing entry to attach the backend's object to. If the backend then fails, the entry stays
    // until a close command removes it.
    storage_push_storage_file(file, app->path_aliased, volume);
    r->bool_value =
        volume->fs_api->file.open(volume, file, backend_path(app, volume), d->fopen.access_mode, d->fopen.open_mode);
}

// Follows the same order as file_open, but without the read-only test and the timestamp, since
// opening a directory changes nothing on the volume.
void dir_open(Storage* app, SAData* d, SAReturn* r) {
    File* file = d->dopen.file;
    StorageData* volume = volume_for_open(app, file);
    r->bool_value = false;
    if (volume == nullptr) return;
    storage_push_storage_file(file, app->path_aliased, volume);
    r->bool_value = volume->fs_api->dir.open(volume, file, backend_path(app, volume));
}

void handle_command(Storage* app, StorageCommand command, SAData* d, SAReturn* r) {
    File* file = d->file.file;  // every handle record starts with the handle
    StorageData* volume = volume_of_file(app, file);
    // The early returns below leave this zero as the result.
    r->uint64_value = 0;
    if (volume == nullptr) {
        file->error_id = FSE_INVALID_PARAMETER;
        return;
    }
    const FS_Api& api = *volume->fs_api;
    // Sync counts as a modification: a read-only volume refuses it, and a successful check stamps
    // the volume as a write does. The stamp is set before the backend runs, so a failed write
    // moves it too.
    const bool modifies = command == StorageCommandFileWrite || command == StorageCommandFileTruncate ||
                          command == StorageCommandFileSync;
    if (modifies) {
        if (volume->read_only) {
            file->error_id = FSE_DENIED;
            return;
        }
        storage_data_timestamp(volume);
    }
    switch (command) {
        case StorageCommandFileClose:
            // The backend closes first, while the entry that leads to its object still exists. The
            // entry is then removed whatever the backend returned, and the event goes out last,
            // when the path can be opened again.
            r->bool_value = api.file.close(volume, file);
            storage_pop_storage_file(file, volume);
            publish(app, StorageEventTypeFileClose);
            break;
        case StorageCommandFileRead:
            r->uint16_value = uint16_t(api.file.read(volume, file, d->fread.buff, d->fread.bytes_to_read));
            break;
        case StorageCommandFileWrite:
            r->uint16_value = uint16_t(api.file.write(volume, file, d->fwrite.buff, d->fwrite.bytes_to_write));
            break;
        case StorageCommandFileSeek: r->bool_value = api.file.seek(volume, file, d->fseek.offset, d->fseek.from_start); break;
        case StorageCommandFileTell: r->uint64_value = api.file.tell(volume, file); break;
        case StorageCommandFileTruncate: r->bool_value = api.file.truncate(volume, file); break;
        case StorageCommandFileSize: r->uint64_value = api.file.size(volume, file); break;
        case StorageCommandFileSync: r->bool_value = api.file.sync(volume, file); break;
        case StorageCommandFileEof: r->bool_value = api.file.eof(volume, file); break;
        case StorageCommandDirClose:
            // Same order as closing a file: backend, registry, event.
            r->bool_value = api.dir.close(volume, file);
            storage_pop_storage_file(file, volume);
            publish(app, StorageEventTypeDirClose);
            break;
        case StorageCommandDirRead:
            r->bool_value = api.dir.read(volume, file, d->dread.fileinfo, d->dread.name, d->dread.name_length);
            break;
        case StorageCommandDirRewind: r->bool_value = api.dir.rewind(volume, file); break;
        default: break;
    }
}

// ---- path commands ------------------------------------------------------------------------------

FS_Error path_command(Storage* app, StorageCommand command, SAData* d) {
    if (command == StorageCommandSDMakePartitions) {
        // Partitioning affects both volumes, so it is addressed by "/" and handled before
        // volume_or_error, which would reject that path and would also demand a mounted volume.
        if (!kora_string_equal_str(app->path_aliased, "/")) return FSE_INVALID_NAME;
        // After a normal start the backup volume is read-only, so this refuses until
        // StorageCommandBackupReadOnly clears the flag. If the backup did not pass the start-up
        // checks, both flags are still false and partitioning is allowed.
        if (app->storage[ST_BKP].read_only || app->storage[ST_EXT].read_only) return FSE_DENIED;
        const FS_Error error = storage_ext_mk_partititons();
        // Both volumes are stamped even when partitioning reports an error.
        storage_data_timestamp(&app->storage[ST_BKP]);
        storage_data_timestamp(&app->storage[ST_EXT]);
        return error;
    }
    FS_Error error;
    StorageData* volume = volume_or_error(app, app->path_aliased, &error);
    if (volume == nullptr) return error;
    const FS_Api& api = *volume->fs_api;
    switch (command) {
        case StorageCommandCommonTimestamp:
            *d->ctimestamp.timestamp = volume->timestamp;
            return FSE_OK;
        case StorageCommandCommonStat: return api.common.stat(volume, backend_path(app, volume), d->cstat.fileinfo);
        case StorageCommandCommonRemove:
            // Tested before read_only, so an open path reports FSE_ALREADY_OPEN even on a
            // read-only volume. The comparison follows FAT naming, so another spelling of the same
            // name is caught as well.
            if (storage_path_already_open(app->path_aliased, volume)) return FSE_ALREADY_OPEN;
            if (volume->read_only) return FSE_DENIED;
            storage_data_timestamp(volume);
            return api.common.remove(volume, backend_path(app, volume));
        case StorageCommandCommonMkDir:
            if (volume->read_only) return FSE_DENIED;
            storage_data_timestamp(volume);
            return api.common.mkdir(volume, backend_path(app, volume));
        case StorageCommandCommonFSInfo:
            // This output is optional. It is filled from the service's own flag before the backend
            // is asked, so it is valid even if fs_info fails.
            if (d->cfsinfo.is_read_only != nullptr) *d->cfsinfo.is_read_only = volume->read_only;
            return api.common.fs_info(volume, backend_path(app, volume), d->cfsinfo.total_space, d->cfsinfo.free_space);
        case StorageCommandSDStatus:
            return volume->status == StorageStatusOK ? FSE_OK
                   : volume->status == StorageStatusNotReady ? FSE_NOT_READY
                                                             : FSE_INTERNAL;
        case StorageCommandSDInfo:
            error = api.storage.info(volume, d->sdinfo.info);
            storage_data_timestamp(volume);
            return error;
        default: break;
    }
    // Format, mount, unmount.
    if (volume->read_only) return FSE_DENIED;
    switch (command) {
        case StorageCommandSDFormat: error = api.storage.format(volume); break;
        case StorageCommandSDMount: error = api.storage.mount(volume); break;
        case StorageCommandSDUnmount: error = api.storage.unmount(volume); break;
        default: error = FSE_NOT_IMPLEMENTED; break;
    }
    // Stamped whether the operation succeeded or not.
    storage_data_timestamp(volume);
    return error;
}

// Works on private copies, because the aliases are resolved in place. No folders are created, and
// the final comparison is left to the volume's backend.
bool equivalent_path(Storage* app, SAData* d) {
    KoraString* first = kora_string_alloc_set_str(d->cequivpath.path1);
    KoraString* second = kora_string_alloc_set_str(d->cequivpath.path2);
    for (KoraString* p : {first, second}) {
        while (kora_string_end_with_str(p, "/")) kora_string_left(p, kora_string_size(p) - 1);
        storage_process_alias(app, p, d->cequivpath.thread_id, false);
    }
    // Turns the question into "is second equal to or below first". With "/ext/a" and "/ext/a/b",
    // first becomes "/ext/a/" and second is cut to seven characters, "/ext/a/", so they match.
    // "/ext/ab" becomes "/ext/ab/" and is cut to "/ext/ab", which does not match; the added slash
    // makes that difference.
    if (d->cequivpath.check_subdir) {
        kora_string_cat_str(first, "/");
        kora_string_cat_str(second, "/");
        kora_string_left(second, kora_string_size(first));
    }
    bool result = false;
    const StorageType type = storage_get_type_by_path(first);
    // Paths on different volumes are never equivalent. Two paths that both lie outside the volumes
    // pass this test, but volume_or_error then returns null and the result stays false.
    if (type == storage_get_type_by_path(second)) {
        FS_Error error;
        StorageData* volume = volume_or_error(app, first, &error);
        if (volume != nullptr) {
            result = volume->fs_api->common.equivalent_path(kora_string_get_cstr(first), kora_string_get_cstr(second));
        }
    }
    kora_string_free(first);
    kora_string_free(second);
    return result;
}

}  // namespace

// ---- paths and aliases --------------------------------------------------------------------------

void storage_process_alias(Storage* app, KoraString* path, void* thread_id, bool create_folders) {
    if (kora_string_start_with_str(path, "/data")) {
        // The application is identified by the requesting thread, not by the service thread that
        // runs this code.
        const char* appid = kora_thread_get_appid(thread_id);
        replace_prefix(path, 5, "/ext/apps_data/", appid != nullptr ? appid : "");
        if (create_folders) {
            KoraString* folder = kora_string_alloc_printf("/ext/apps_data/%s", appid != nullptr ? appid : "");
            StorageData* volume = &app->storage[ST_EXT];
            if (volume->status == StorageStatusOK) {
                // path is often app->path_aliased itself, already rewritten above. backend_path
                // reads that same string, so it is borrowed for the folder names and must be
                // restored before returning.
                KoraString* saved = kora_string_alloc();
                kora_string_set(saved, app->path_aliased);
                kora_string_set(app->path_aliased, folder);
                if (volume->fs_api->common.stat(volume, backend_path(app, volume), nullptr) != FSE_OK) {
                    // The parent is created before the application's own folder, which could not
                    // be made without it. Results are ignored, as the parent often exists already;
                    // a real failure shows up in the request that follows.
                    kora_string_set_str(app->path_aliased, "/ext/apps_data");
                    (void)volume->fs_api->common.mkdir(volume, backend_path(app, volume));
                    kora_string_set(app->path_aliased, folder);
                    (void)volume->fs_api->common.mkdir(volume, backend_path(app, volume));
                }
                kora_string_set(app->path_aliased, saved);
                kora_string_free(saved);
            }
            kora_string_free(folder);
        }
    } else if (kora_string_start_with_str(path, "/assets")) {
        // Only the path is rewritten here; create_folders has no effect on "/assets".
        const char* appid = kora_thread_get_appid(thread_id);
        replace_prefix(path, 7, "/ext/apps_assets/", appid != nullptr ? appid : "");
    }
}

StorageType storage_get_type_by_path(const KoraString* path) {
    const char* text = kora_string_get_cstr(path);
    const size_t size = kora_string_size(path);
    // The root must end after four characters or be followed by a separator. "/ext" and "/ext/a"
    // are accepted, "/extra" has 'r' at index 4 and gives ST_MAX. The match is case-sensitive, so
    // "/EXT/a" gives ST_MAX too.
    if (size > 4 && text[4] != '/') return ST_MAX;
    if (size >= 4 && strncmp(text, "/ext", 4) == 0) return ST_EXT;
    if (size >= 4 && strncmp(text, "/bkp", 4) == 0) return ST_BKP;
    return ST_MAX;
}

// ---- the volumes and their registries -----------------------------------------------------------

void storage_data_init(StorageData* storage) {
    // Leaves timestamp, read_only and the operation table alone; storage_app_alloc arranges for
    // those separately.
    storage->data = nullptr;
    storage->status = StorageStatusNotReady;
    storage->files = nullptr;
}

StorageStatus storage_data_status(const StorageData* storage) { return storage->status; }

const char* storage_data_status_text(const StorageData* storage) {
    switch (storage->status) {
        case StorageStatusOK: return "ok";
        case StorageStatusNotReady: return "not ready";
        case StorageStatusNotMounted: return "not mounted";
        case StorageStatusNoFS: return "no filesystem";
        case StorageStatusNotAccessible: return "not accessible";
        case StorageStatusErrorInternal: return "internal";
    }
    return "unknown";
}

void storage_data_timestamp(StorageData* storage) { storage->timestamp = kora_hal_rtc_get_timestamp(); }
uint32_t storage_data_get_timestamp(const StorageData* storage) { return storage->timestamp; }
void storage_set_read_only(StorageData* storage, bool read_only) { storage->read_only = read_only; }
bool storage_is_read_only(const StorageData* storage) { return storage->read_only; }

namespace {
// Finds the registry entry for a handle, or null. The id is compared with the addresses of live
// entries and is not turned back into a pointer, so an unknown id is never dereferenced.
StorageFile* entry_of(const File* file, const StorageData* storage) {
    for (StorageFile* entry = storage->files; entry != nullptr; entry = entry->next) {
        if (uint32_t(reinterpret_cast<uintptr_t>(entry)) == file->file_id) return entry;
    }
    return nullptr;
}
}  // namespace

void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage) {
    StorageFile* entry = entry_of(file, storage);
    // Calling this before storage_push_storage_file, or after the pop, stops the system.
    kora_check(entry != nullptr);
    entry->file_data = file_data;
}

void* storage_get_storage_file_data(const File* file, StorageData* storage) {
    StorageFile* entry = entry_of(file, storage);
    // As for the setter, the handle must be registered on this very volume.
    kora_check(entry != nullptr);
    return entry->file_data;
}

bool storage_has_file(const File* file, const StorageData* storage) { return entry_of(file, storage) != nullptr; }

namespace {

// The next name of a path: separators skipped, and the trailing dots and blanks FAT drops cut off.
// Returns false at the end of the path.
bool next_fat_name(const char*& at, const char*& begin, size_t& length) {
    while (*at == '/') ++at;
    if (*at == '\0') return false;
    // begin points into the caller's string and is not terminated, so it is valid only together
    // with length.
    begin = at;
    while (*at != '\0' && *at != '/') ++at;
    // The cursor has already moved past the whole name, so the trimming below shortens only what
    // is compared. "Foo. /x" gives length 3, and the next call starts at "/x".
    length = size_t(at - begin);
    while (length > 0 && (begin[length - 1] == '.' || begin[length - 1] == ' ')) --length;
    return true;
}

// Folds ASCII letters only; bytes above 127 are compared as they are.
char fold(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Two paths name the same object on a FAT volume: separators merged, case folded, trailing dots
// and blanks dropped, as the volume resolves them.
bool same_fat_object(const char* a, const char* b) {
    // Both paths are walked name by name without allocating. "/ext//Foo." and "/EXT/foo" yield
    // "ext" and "Foo" against "EXT" and "foo", which fold to the same names, so they match.
    const char *name_a = nullptr, *name_b = nullptr;
    size_t length_a = 0, length_b = 0;
    for (;;) {
        const bool more_a = next_fat_name(a, name_a, length_a);
        const bool more_b = next_fat_name(b, name_b, length_b);
        // One path ending before the other means parent and child, as with "/ext/a" and
        // "/ext/a/b", and those are different objects.
        if (more_a != more_b) return false;
        if (!more_a) return true;
        if (length_a != length_b) return false;
        for (size_t i = 0; i < length_a; ++i) {
            if (fold(name_a[i]) != fold(name_b[i])) return false;
        }
    }
}

}  // namespace

// Compares alias-resolved paths, since those are what the registry stores; an unresolved "/data/x"
// would not match its open file. Only the exact object counts, not files open below a directory.
bool storage_path_already_open(const KoraString* path, const StorageData* storage) {
    for (StorageFile* entry = storage->files; entry != nullptr; entry = entry->next) {
        if (same_fat_object(kora_string_get_cstr(entry->path), kora_string_get_cstr(path))) return true;
    }
    return false;
}

void storage_push_storage_file(File* file, const KoraString* path, StorageData* storage) {
    auto* entry = static_cast<StorageFile*>(malloc(sizeof(StorageFile)));
    entry->file = file;
    entry->path = kora_string_alloc();
    // The entry keeps its own copy, because path is normally app->path_aliased, which is cleared
    // at the end of the request.
    kora_string_set(entry->path, path);
    entry->next = storage->files;
    storage->files = entry;
    // The handle's id is the low 32 bits of the entry's address, which is what entry_of and
    // storage_pop_storage_file compare. The entry must therefore stay at this address while the
    // handle is open.
    file->file_id = uint32_t(reinterpret_cast<uintptr_t>(entry));
}

bool storage_pop_storage_file(File* file, StorageData* storage) {
    // Walks the links rather than the entries, so removing the first entry updates storage->files
    // without a special case. Returns false if the handle is not registered here.
    for (StorageFile** link = &storage->files; *link != nullptr; link = &(*link)->next) {
        if (uint32_t(reinterpret_cast<uintptr_t>(*link)) == file->file_id) {
            StorageFile* entry = *link;
            *link = entry->next;
            kora_string_free(entry->path);
            free(entry);
            return true;
        }
    }
    return false;
}

// ---- start-up and the request loop --------------------------------------------------------------

Storage* storage_app_alloc(void) {
    auto* app = static_cast<Storage*>(malloc(sizeof(Storage)));
    // Up to eight requests can wait; messages are stored by value, so an item is a whole
    // StorageMessage.
    app->message_queue = kora_message_queue_alloc(8, sizeof(StorageMessage));
    app->pubsub = kora_pubsub_alloc();
    app->path_aliased = kora_string_alloc();
    app->path_storage = kora_string_alloc();
    // Runs before storage_ext_init, because storage_data_init clears data, status and files and
    // would wipe anything the backend had put there.
    for (StorageData& volume : app->storage) {
        storage_data_init(&volume);
        storage_data_timestamp(&volume);
    }
    storage_ext_init(&app->storage[ST_BKP], 0);
    storage_ext_init(&app->storage[ST_EXT], 1);
    storage_set_read_only(&app->storage[ST_BKP], false);
    storage_set_read_only(&app->storage[ST_EXT], false);

    StorageData* backup = &app->storage[ST_BKP];
    // Start-up is a chain: card hardware, backup mount, backup size check, and only then the main
    // volume. A failure at any link is logged and leaves the later volumes unmounted, but the
    // service still starts and answers requests.
    const FS_Error bsp = storage_ext_init_bsp();
    if (bsp != FSE_OK) {
        KORA_LOG_E(kTag, "Storage bsp init failed: %d", int(bsp));
    } else if (storage_ext_mount(backup) != FSE_OK) {
        KORA_LOG_E(kTag, "Backup mount failed: %s", storage_data_status_text(backup));
    } else {
        uint64_t total = 0;
        // backend_path takes its input from path_aliased, so the root is placed there by hand;
        // both strings are cleared again before the first request.
        kora_string_set_str(app->path_aliased, "/bkp");
        const FS_Error info = backup->fs_api->common.fs_info(backup, backend_path(app, backup), &total, nullptr);
        kora_string_reset(app->path_aliased);
        kora_string_reset(app->path_storage);
        if (info != FSE_OK) {
            KORA_LOG_E(kTag, "Backup check failed: %s", storage_data_status_text(backup));
            storage_ext_unmount(backup);
        } else if (total > kBackupSizeLimit) {
            KORA_LOG_E(kTag, "Backup partition is too big, probably old partition table, size: %lluMiB",
                       static_cast<unsigned long long>(total >> 20));
            // The main volume is not mounted either, since the partition layout is not the
            // expected one. The flags stay writable, which leaves partitioning available.
            storage_ext_unmount(backup);
        } else {
            // Set only after the mount and the checks have succeeded. From here on, changes to the
            // backup volume need StorageCommandBackupReadOnly first.
            storage_set_read_only(backup, true);
            StorageData* main_volume = &app->storage[ST_EXT];
            if (storage_ext_mount(main_volume) != FSE_OK) {
                KORA_LOG_E(kTag, "External mount failed: %s", storage_data_status_text(main_volume));
            }
        }
    }
    // Done on every start, whatever the mounts returned.
    storage_posix_init(app);
    return app;
}

// Serves one request from start to end on the service thread: resolve the path, dispatch, clear
// the scratch strings, wake the caller. Results go to return_data, and errors of handle commands
// to the File.
void storage_process_message(Storage* app, StorageMessage* message) {
    const StorageCommand command = message->command;
    SAData* d = message->data;
    SAReturn* r = message->return_data;
    if (is_path_command(command)) {
        const PathRequest request = path_of(command, d);
        kora_string_set_str(app->path_aliased, request.path != nullptr ? request.path : "");
        // Only these path commands create the application's data folder. A stat or remove under
        // "/data" leaves the card unchanged if the application has never stored anything.
        const bool create = command == StorageCommandFileOpen || command == StorageCommandDirOpen ||
                            command == StorageCommandCommonMkDir;
        storage_process_alias(app, app->path_aliased, request.thread_id, create);
    }
    switch (command) {
        case StorageCommandFileOpen: file_open(app, d, r); break;
        case StorageCommandDirOpen: dir_open(app, d, r); break;
        case StorageCommandFileClose:
        case StorageCommandFileRead:
        case StorageCommandFileWrite:
        case StorageCommandFileSeek:
        case StorageCommandFileTell:
        case StorageCommandFileTruncate:
        case StorageCommandFileSize:
        case StorageCommandFileSync:
        case StorageCommandFileEof:
        case StorageCommandDirClose:
        case StorageCommandDirRead:
        case StorageCommandDirRewind: handle_command(app, command, d, r); break;
        case StorageCommandCommonResolvePath:
            // Resolves the caller's own string in place, so the answer is returned through path
            // and not through return_data.
            storage_process_alias(app, d->cresolvepath.path, d->cresolvepath.thread_id, true);
            break;
        case StorageCommandCommonEquivalentPath: r->bool_value = equivalent_path(app, d); break;
        case StorageCommandBackupReadOnly:
            storage_set_read_only(&app->storage[ST_BKP], d->readonly.readonly);
            r->bool_value = true;
            break;
        default:
            // The remaining path commands share one handler. A command known to neither list sets
            // no result, but its lock is still released below.
            if (is_path_command(command)) r->error_value = path_command(app, command, d);
            break;
    }
    // Keeps one request's path from carrying over into the next.
    kora_string_reset(app->path_aliased);
    kora_string_reset(app->path_storage);
    // Must come last: once released, the waiting caller may continue and discard the data and
    // return_data it passed in.
    kora_api_lock_release(message->lock);
}

int32_t storage_srv(void*) {
    Storage* app = storage_app_alloc();
    // Published only after the volumes have been set up, so a client that obtains the record finds
    // a complete object. Requests queued from then on wait for the loop below.
    kora_record_create("storage", app);
    for (;;) {
        StorageMessage message;
        // Waits without a time limit, so any status other than KoraStatusOk is treated as fatal.
        kora_check(kora_message_queue_get(app->message_queue, &message, KoraWaitForever) == KoraStatusOk);
        storage_process_message(app, &message);
    }
}
