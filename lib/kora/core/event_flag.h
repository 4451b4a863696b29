// KoraEventFlag: 24 event bits. Results with the top bit set are errors: 0xFFFFFFFE timeout,
// 0xFFFFFFFD resource (KoraStatusErrorTimeout / ErrorResource read as unsigned).
#pragma once

#include "FreeRTOS.h"
#include "kora/core/base.h"
#include "kora/core/event_loop_link.h"

struct KoraEventFlag {
    StaticEventGroup_t container;
    KoraEventLoopLink event_loop_link;
};

enum : uint32_t {
    KoraFlagWaitAny = 0,
    KoraFlagWaitAll = 1,   // option bit 0: wait for all requested flags
    KoraFlagNoClear = 2,   // option bit 1: leave the flags set on return
    KoraFlagErrorTimeout = 0xFFFFFFFEu,
    KoraFlagErrorResource = 0xFFFFFFFDu,
};

KoraEventFlag* kora_event_flag_alloc(void);
void kora_event_flag_free(KoraEventFlag* flag);
// Thread: the bits after setting. Interrupt: handed to the timer service task; the result is
// `flags`, or 0xFFFFFFFD when the hand-over failed.
uint32_t kora_event_flag_set(KoraEventFlag* flag, uint32_t flags);
// The bits before clearing.
uint32_t kora_event_flag_clear(KoraEventFlag* flag, uint32_t flags);
uint32_t kora_event_flag_get(KoraEventFlag* flag);
uint32_t kora_event_flag_wait(KoraEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout);

// KoraApiLock: a one-shot completion signal. The requester waits forever for bit 0; the
// serving thread sets it.
typedef KoraEventFlag* KoraApiLock;
inline KoraApiLock kora_api_lock_alloc(void) { return kora_event_flag_alloc(); }
inline void kora_api_lock_release(KoraApiLock lock) { kora_event_flag_set(lock, 1); }
void kora_api_lock_wait_and_free(KoraApiLock lock);
