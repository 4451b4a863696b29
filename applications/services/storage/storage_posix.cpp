/*
 * Allocates the one table, kept behind a file-local pointer, and stores the storage object in it;
 * storage_app_alloc calls this after its mount attempts.
 */
#include "storage_posix.h"

#include <stdlib.h>

#include "kora/core/check.h"

namespace {

struct Descriptor {
    uint16_t number;
    File* file;
    Descriptor* next;  // ascending by number
};

struct StoragePosix {
    Storage* storage;
    Descriptor* descriptors;
};

StoragePosix* storage_posix;

}  // namespace

void storage_posix_init(Storage* storage) {
    kora_check(storage_posix == nullptr);
    storage_posix = static_cast<StoragePosix*>(malloc(sizeof(StoragePosix)));
    storage_posix->storage = storage;
}
