/*
 * Keeps a global list of named entries, each with a data pointer, a ready flag and a count of
 * holders, guarded by one mutex. Whichever of create and open comes first makes the entry; create
 * then stores the data and sets the flag, on which open waits. Init must run before the other
 * calls. Entries are not removed, so an entry pointer stays usable after the mutex is released.
 */
#include "kora/core/record.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/check.h"
#include "kora/core/event_flag.h"
#include "kora/core/mutex.h"

namespace {

constexpr uint32_t kReady = 1;

struct KoraRecordData {
    KoraEventFlag* flags;
    void* data;
    size_t holders_count;
};

struct Entry {
    char* name;  // the map's own copy
    KoraRecordData record;
    Entry* next;
};

struct KoraRecord {
    KoraMutex* mutex;
    Entry* records;
};

KoraRecord* registry;

void lock() { kora_check(kora_mutex_acquire(registry->mutex, KoraWaitForever) == KoraStatusOk); }
void unlock() { kora_check(kora_mutex_release(registry->mutex) == KoraStatusOk); }

Entry* find(const char* name) {
    for (Entry* entry = registry->records; entry != nullptr; entry = entry->next) {
        if (strcmp(entry->name, name) == 0) return entry;
    }
    return nullptr;
}

// Call with the lock held: otherwise two threads could both miss a name and add it twice.
Entry* find_or_make(const char* name) {
    if (Entry* entry = find(name)) return entry;
    auto* entry = static_cast<Entry*>(malloc(sizeof(Entry)));
    entry->name = strdup(name);
    entry->record.flags = kora_event_flag_alloc();
    entry->next = registry->records;
    registry->records = entry;
    return entry;
}

}  // namespace

void kora_record_init(void) {
    registry = static_cast<KoraRecord*>(malloc(sizeof(KoraRecord)));
    registry->mutex = kora_mutex_alloc(KoraMutexTypeNormal);
}

void kora_record_create(const char* name, void* data) {
    kora_check(registry != nullptr);
    kora_check(name != nullptr);
    lock();
    Entry* entry = find_or_make(name);
    kora_check(entry->record.data == nullptr);
    entry->record.data = data;
    // Set after the data is stored, since a woken opener reads the pointer without the lock.
    kora_event_flag_set(entry->record.flags, kReady);
    unlock();
}

void* kora_record_open(const char* name) {
    kora_check(registry != nullptr);
    kora_check(name != nullptr);
    lock();
    Entry* entry = find_or_make(name);
    entry->record.holders_count++;
    // The lock must be dropped before waiting, or create could not get in to set the flag.
    unlock();
    // NoClear leaves the flag set, so every waiter and each later open passes.
    kora_check(kora_event_flag_wait(entry->record.flags, kReady, KoraFlagNoClear, KoraWaitForever) == kReady);
    return entry->record.data;
}

void kora_record_close(const char* name) {
    kora_check(registry != nullptr);
    kora_check(name != nullptr);
    lock();
    Entry* entry = find(name);
    kora_check(entry != nullptr);
    // Only the count goes down; the entry and its data stay for other users.
    entry->record.holders_count--;
    unlock();
}
