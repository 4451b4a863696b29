// The storage service's object, its volumes and the backend operation table: shared by the
// service, the client (queue and event channel) and the SD backend.
#pragma once

#include "kora/core/message_queue.h"
#include "kora/core/pubsub.h"
#include "kora/core/string.h"
#include "storage.h"

// The values index Storage::storage, so ST_BKP and ST_EXT must stay below ST_MAX. ST_MAX doubles
// as the array size and as the answer for a path that lies on neither volume.
typedef enum : uint8_t { ST_BKP = 0, ST_EXT = 1, ST_MAX = 2 } StorageType;

// volume_or_error lets a request through only on StorageStatusOK; each other value reaches the
// caller as FSE_NOT_READY, and the finer reason is kept for the log text.
typedef enum : uint8_t {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

struct StorageData;

// Operations one backend supplies for a volume. The service passes the StorageData itself as ctx,
// so a backend can reach both its own context and the registry of open handles.
typedef struct {
    struct {
        bool (*open)(void* ctx, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
        bool (*close)(void* ctx, File* file);
        uint32_t (*read)(void* ctx, File* file, void* buff, uint32_t count);
        uint32_t (*write)(void* ctx, File* file, const void* buff, uint32_t count);
        bool (*seek)(void* ctx, File* file, uint32_t offset, bool from_start);
        uint64_t (*tell)(void* ctx, File* file);
        bool (*truncate)(void* ctx, File* file);
        uint64_t (*size)(void* ctx, File* file);
        bool (*sync)(void* ctx, File* file);
        bool (*eof)(void* ctx, File* file);
    } file;
    struct {
        bool (*open)(void* ctx, File* file, const char* path);
        bool (*close)(void* ctx, File* file);
        bool (*read)(void* ctx, File* file, FileInfo* info, char* name, uint16_t name_length);
        bool (*rewind)(void* ctx, File* file);
    } dir;
    struct {
        FS_Error (*stat)(void* ctx, const char* path, FileInfo* info);
        FS_Error (*remove)(void* ctx, const char* path);
        FS_Error (*mkdir)(void* ctx, const char* path);
        FS_Error (*fs_info)(void* ctx, const char* path, uint64_t* total_space, uint64_t* free_space);
        // Takes no ctx and receives alias-resolved paths that still carry their volume root,
        // unlike stat, remove and mkdir, which get the output of backend_path.
        bool (*equivalent_path)(const char* path1, const char* path2);
    } common;
    struct {
        FS_Error (*mount)(void* ctx);
        FS_Error (*unmount)(void* ctx);
        FS_Error (*format)(void* ctx);
        FS_Error (*info)(void* ctx, SDInfo* info);
        const char* (*prefix)(void* ctx);
    } storage;
} FS_Api;

typedef struct StorageFile {
    File* file;
    void* file_data;  // the backend's object for the open file or directory
    KoraString* path;  // the alias-resolved path it was opened under
    StorageFile* next;
} StorageFile;

typedef struct {
    void (*tick)(StorageData* storage);
} StorageApi;

struct StorageData {
    const FS_Api* fs_api;
    StorageApi api;
    void* data;  // the backend's context
    StorageStatus status;
    StorageFile* files;  // newest first
    uint32_t timestamp;
    // Enforced by the service before it calls the backend: it refuses opens for writing, writes,
    // truncate, sync, remove, mkdir, format, mount and unmount.
    bool read_only;
};

// State of the running service. The two strings are scratch space for the request in progress,
// which works because storage_srv handles one message at a time.
struct Storage {
    KoraMessageQueue* message_queue;
    StorageData storage[ST_MAX];
    KoraPubSub* pubsub;
    // Input of backend_path: the requested path after alias resolution, cleared when the request
    // ends.
    KoraString* path_aliased;
    // Output of backend_path, overwritten by its next call, so a returned pointer must be used
    // before another path is built.
    KoraString* path_storage;
};

// ---- the service (storage_srv.cpp) ----
int32_t storage_srv(void* context);
Storage* storage_app_alloc(void);
void storage_process_message(Storage* app, StorageMessage* message);
// Alias resolution on `path` for the thread `thread_id` ("/data", "/assets").
void storage_process_alias(Storage* app, KoraString* path, void* thread_id, bool create_folders);
StorageType storage_get_type_by_path(const KoraString* path);

// ---- for backends ----
void storage_data_init(StorageData* storage);
StorageStatus storage_data_status(const StorageData* storage);
const char* storage_data_status_text(const StorageData* storage);
void storage_data_timestamp(StorageData* storage);
uint32_t storage_data_get_timestamp(const StorageData* storage);
void storage_set_read_only(StorageData* storage, bool read_only);
bool storage_is_read_only(const StorageData* storage);
void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage);
void* storage_get_storage_file_data(const File* file, StorageData* storage);
bool storage_has_file(const File* file, const StorageData* storage);
bool storage_path_already_open(const KoraString* path, const StorageData* storage);
void storage_push_storage_file(File* file, const KoraString* path, StorageData* storage);
bool storage_pop_storage_file(File* file, StorageData* storage);
