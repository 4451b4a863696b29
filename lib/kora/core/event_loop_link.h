// The link every watchable object carries so an event loop can be told when its level may
// have changed, without any lookup.
#pragma once

#include <stdint.h>

typedef uint32_t KoraEventLoopEvent;
enum : uint32_t {
    KoraEventLoopEventIn = 1,    // the object has something to take
    KoraEventLoopEventOut = 2,   // the object has room to put
    KoraEventLoopEventMask = 3,
    KoraEventLoopEventFlagEdge = 4,   // call on each notification without asking the level
    KoraEventLoopEventFlagOnce = 8,   // remove the subscription when dispatched
    KoraEventLoopEventFlagMask = 0xFFFFFFFCu,
};

struct KoraEventLoopItem;

typedef struct {
    KoraEventLoopItem* item_in;
    KoraEventLoopItem* item_out;
} KoraEventLoopLink;

// Per object type: how to reach an object's link and read its level in a direction.
struct KoraEventLoopContract {
    KoraEventLoopLink* (*get_link)(void* object);
    bool (*get_level)(void* object, KoraEventLoopEvent direction);
};

// Any context. Notifies the item waiting for In (event has the In bit) or else Out; an event
// with neither bit crashes ("Fatal Error").
void kora_event_loop_link_notify(KoraEventLoopLink* link, KoraEventLoopEvent event);
inline bool kora_event_loop_link_is_free(const KoraEventLoopLink* link) {
    return link->item_in == nullptr && link->item_out == nullptr;
}
