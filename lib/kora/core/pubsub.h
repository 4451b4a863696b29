// KoraPubSub: synchronous fan-out of a message (passed by pointer) to subscribed callbacks, on
// the publisher's thread, most recent subscriber first. Callbacks must not subscribe,
// unsubscribe or publish on the same pubsub.
#pragma once

typedef void (*KoraPubSubCallback)(const void* message, void* context);

typedef struct KoraPubSub KoraPubSub;
typedef struct KoraPubSubSubscription KoraPubSubSubscription;

KoraPubSub* kora_pubsub_alloc(void);
// No subscriptions may remain.
void kora_pubsub_free(KoraPubSub* pubsub);
KoraPubSubSubscription* kora_pubsub_subscribe(KoraPubSub* pubsub, KoraPubSubCallback callback, void* context);
// A handle that is not subscribed crashes.
void kora_pubsub_unsubscribe(KoraPubSub* pubsub, KoraPubSubSubscription* subscription);
void kora_pubsub_publish(KoraPubSub* pubsub, const void* message);
