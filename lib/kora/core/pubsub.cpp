/*
 * Keeps subscribers in a singly linked list guarded by one mutex. Subscribe puts a node at the
 * head and returns its address as the handle, unsubscribe finds that address and frees the node,
 * and publish walks the list with the mutex held, calling each callback in turn. A slow callback
 * therefore holds up other threads that use the same pubsub.
 */
#include "kora/core/pubsub.h"

#include <stdlib.h>

#include "kora/core/check.h"
#include "kora/core/mutex.h"

struct KoraPubSubSubscription {
    KoraPubSubCallback callback;
    void* callback_context;
    KoraPubSubSubscription* next;
};

struct KoraPubSub {
    KoraPubSubSubscription* items;
    KoraMutex* mutex;
};

namespace {
// A failed acquire is fatal. As the mutex refuses interrupt handlers, subscribe, unsubscribe and
// publish cannot be called from one.
void lock(KoraPubSub* pubsub) { kora_check(kora_mutex_acquire(pubsub->mutex, KoraWaitForever) == KoraStatusOk); }
void unlock(KoraPubSub* pubsub) { kora_check(kora_mutex_release(pubsub->mutex) == KoraStatusOk); }
}  // namespace

KoraPubSub* kora_pubsub_alloc(void) {
    auto* pubsub = static_cast<KoraPubSub*>(malloc(sizeof(KoraPubSub)));
    pubsub->mutex = kora_mutex_alloc(KoraMutexTypeNormal);
    return pubsub;
}

void kora_pubsub_free(KoraPubSub* pubsub) {
    kora_check(pubsub != nullptr);
    kora_check(pubsub->items == nullptr);
    kora_mutex_free(pubsub->mutex);
    free(pubsub);
}

KoraPubSubSubscription* kora_pubsub_subscribe(KoraPubSub* pubsub, KoraPubSubCallback callback, void* context) {
    kora_check(pubsub != nullptr);
    kora_check(callback != nullptr);
    lock(pubsub);
    auto* subscription = static_cast<KoraPubSubSubscription*>(malloc(sizeof(KoraPubSubSubscription)));
    subscription->callback = callback;
    subscription->callback_context = context;
    subscription->next = pubsub->items;
    pubsub->items = subscription;
    unlock(pubsub);
    return subscription;
}

void kora_pubsub_unsubscribe(KoraPubSub* pubsub, KoraPubSubSubscription* subscription) {
    kora_assert(pubsub != nullptr);
    kora_assert(subscription != nullptr);
    lock(pubsub);
    bool found = false;
    // Walking the links rather than the nodes lets the head be removed like any other node. The
    // handle is only compared until it matches, so an unknown one is not dereferenced.
    for (KoraPubSubSubscription** link = &pubsub->items; *link != nullptr; link = &(*link)->next) {
        if (*link == subscription) {
            *link = subscription->next;
            free(subscription);
            found = true;
            break;
        }
    }
    unlock(pubsub);
    kora_check(found);
}

void kora_pubsub_publish(KoraPubSub* pubsub, const void* message) {
    kora_check(pubsub != nullptr);
    lock(pubsub);
    // The mutex is not recursive, so a callback that came back into this pubsub would wait for
    // itself forever.
    for (KoraPubSubSubscription* item = pubsub->items; item != nullptr; item = item->next) {
        item->callback(message, item->callback_context);
    }
    unlock(pubsub);
}
