// The graphics library's threads, mutexes and signals on the runtime's kernel objects.
#include "kora/core/check.h"
#include "kora/core/critical.h"
#include "kora/core/mutex.h"
#include "kora/core/thread.h"
#include "lvgl.h"

namespace {

// Adapts LVGL's void callback to the kernel's int32_t entry point. The context is the lv_thread_t
// itself, so that struct must still exist when the thread starts running.
int32_t thread_body(void* context) {
    auto* thread = static_cast<lv_thread_t*>(context);
    thread->callback(thread->user_data);
    return 0;
}

// LV_THREAD_PRIO_HIGHEST and any value outside the enum take the default branch.
KoraThreadPriority priority_of(lv_thread_prio_t prio) {
    switch (prio) {
    case LV_THREAD_PRIO_LOWEST: return KoraThreadPriorityLowest;
    case LV_THREAD_PRIO_LOW: return KoraThreadPriorityLow;
    case LV_THREAD_PRIO_MID: return KoraThreadPriorityNormal;
    case LV_THREAD_PRIO_HIGH: return KoraThreadPriorityHigh;
    default: return KoraThreadPriorityHighest;
    }
}

}  // namespace

extern "C" {

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
                           size_t stack_size, void* user_data) {
    kora_check(callback != nullptr);
    // The callback and its argument are stored before the start because thread_body reads them as
    // soon as it runs. The priority is also set first, so the thread never runs at another one.
    thread->callback = callback;
    thread->user_data = user_data;
    KoraThread* kthread = kora_thread_alloc_ex(name, uint32_t(stack_size), thread_body, thread);
    kora_thread_set_priority(kthread, priority_of(prio));
    thread->thread = kthread;
    kora_thread_start(kthread);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t*) {
    kora_crash("LVGL threads are never deleted");
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    mutex->mutex = kora_mutex_alloc(KoraMutexTypeNormal);
    return LV_RESULT_OK;
}

// Waits without a limit; any kernel status other than OK becomes LV_RESULT_INVALID.
lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    return kora_mutex_acquire(static_cast<KoraMutex*>(mutex->mutex), KoraWaitForever) == KoraStatusOk ? LV_RESULT_OK
                                                                                                    : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    return kora_mutex_release(static_cast<KoraMutex*>(mutex->mutex)) == KoraStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    kora_mutex_free(static_cast<KoraMutex*>(mutex->mutex));
    mutex->mutex = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    sync->waiter = nullptr;
    sync->pending = false;
    return LV_RESULT_OK;
}

// One slot: a signal that comes before the wait is kept as pending.
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    bool pending;
    {
        // Testing `pending` and registering as waiter form one step. Were a signal able to fall
        // between them, it would find no waiter and this thread would sleep on.
        KoraCriticalSection critical;
        pending = sync->pending;
        sync->pending = false;
        if (!pending) sync->waiter = kora_thread_get_current_id();
    }
    // Blocking has to happen outside the critical section. The flag bit must be the one
    // lv_thread_sync_signal sets.
    if (!pending) kora_thread_flags_wait(0x1, KoraThreadFlagsWaitAny, KoraWaitForever);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    void* waiter;
    {
        KoraCriticalSection critical;
        waiter = sync->waiter;
        // Taking the waiter out means one signal wakes it once; the next signal is kept as
        // pending. Several signals before a wait collapse into one.
        sync->waiter = nullptr;
        if (waiter == nullptr) sync->pending = true;
    }
    if (waiter != nullptr) kora_thread_flags_set(static_cast<KoraThreadId>(waiter), 0x1);
    return LV_RESULT_OK;
}

// The sync object is just two fields with no kernel object behind them, so there is nothing to
// free.
lv_result_t lv_thread_sync_delete(lv_thread_sync_t*) { return LV_RESULT_OK; }

}  // extern "C"
