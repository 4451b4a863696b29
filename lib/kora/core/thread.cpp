#include "kora/core/thread.h"

#include <stdlib.h>
#include <string.h>

#include "FreeRTOS.h"
#include "kora/core/check.h"
#include "kora/core/kernel.h"
#include "kora/core/log.h"
#include "kora/core/memmgr.h"
#include "kora/core/memmgr_heap.h"
#include "kora/core/message_queue.h"
#include "kora/core/string.h"
#include "kora_hal/kora_hal_memory.h"
#include "task.h"

namespace {
constexpr BaseType_t kThreadSlot = 1;
constexpr UBaseType_t kFlagsIndex = 1;
constexpr size_t kMaxStackSize = 262140;
constexpr const char* kTag = "KoraThread";

KoraMessageQueue* reaper_queue;
// The thread whose Stopped callback the reaper is running. It lives outside the thread: the
// callback may free its own thread, after which nothing of it may be written; a joiner only
// compares the address.
KoraThread* volatile reaping;
}  // namespace

struct KoraThreadStdout {
    KoraThreadStdoutWriteCallback write_callback;
    KoraString* buffer;
    void* context;
};

struct KoraThreadStdin {
    void* read_callback;
    KoraString* unread_buffer;
    void* context;
};

struct KoraThread {
    StaticTask_t container;  // first: the thread is its task's control block
    uint32_t* stack_buffer;
    volatile KoraThreadState state;
    int32_t ret;
    KoraThreadCallback callback;
    void* context;
    KoraThreadStateCallback state_callback;
    void* state_context;
    KoraThreadSignalCallback signal_callback;
    void* signal_context;
    char* name;
    char* appid;
    KoraThreadPriority priority;
    size_t stack_size;
    size_t heap_size;
    KoraThreadStdout output;
    KoraThreadStdin input;
    bool is_service;
    bool heap_trace_enabled;
};

namespace {

// The thread may be gone once the callback returns (a Stopped callback may free it).
void set_state(KoraThread* thread, KoraThreadState state) {
    thread->state = state;
    if (thread->state_callback != nullptr) thread->state_callback(thread, state, thread->state_context);
}

void check_stopped(const KoraThread* thread) {
    kora_check(thread != nullptr);
    kora_check(thread->state == KoraThreadStateStopped);
}

char* copy_or_null(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

void common_init(KoraThread* thread) {
    thread->output.buffer = kora_string_alloc();
    thread->input.unread_buffer = kora_string_alloc();
    const char* appid = "driver";
    if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
        KoraThread* creator = kora_thread_get_current();
        appid = creator != nullptr && creator->appid != nullptr ? creator->appid : "unknown";
    }
    thread->appid = strdup(appid);
    thread->priority = KoraThreadPriorityNormal;
    switch (kora_hal_memory_get_heap_track_mode()) {
        case KoraHalMemoryHeapTrackModeAll: thread->heap_trace_enabled = true; break;
        case KoraHalMemoryHeapTrackModeTree: {
            KoraThread* creator = xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED ? kora_thread_get_current()
                                                                                        : nullptr;
            thread->heap_trace_enabled = creator != nullptr && creator->heap_trace_enabled;
            break;
        }
        default: thread->heap_trace_enabled = false; break;
    }
}

void flush_stdout(KoraThread* thread) {
    KoraString* buffer = thread->output.buffer;
    if (kora_string_empty(buffer)) return;
    if (thread->output.write_callback != nullptr) {
        thread->output.write_callback(kora_string_get_cstr(buffer), kora_string_size(buffer), thread->output.context);
    } else {
        kora_log_tx(reinterpret_cast<const uint8_t*>(kora_string_get_cstr(buffer)), kora_string_size(buffer));
    }
    kora_string_reset(buffer);
}

void thread_body(void* parameter) {
    auto* thread = static_cast<KoraThread*>(parameter);
    kora_check(thread != nullptr);
    kora_check(pvTaskGetThreadLocalStoragePointer(nullptr, kThreadSlot) == nullptr);
    vTaskSetThreadLocalStoragePointer(nullptr, kThreadSlot, thread);
    kora_check(thread->state == KoraThreadStateStarting);
    set_state(thread, KoraThreadStateRunning);
    if (thread->heap_trace_enabled) memmgr_heap_enable_thread_trace(xTaskGetCurrentTaskHandle());

    thread->ret = thread->callback(thread->context);

    if (thread->is_service) kora_crash("Service threads MUST NOT return");
    if (thread->heap_trace_enabled) {
        kora_delay_ms(33);  // let what the thread started wind down first
        thread->heap_size = memmgr_heap_get_thread_memory(xTaskGetCurrentTaskHandle());
        kora_log_print_format(thread->heap_size != 0 ? KoraLogLevelError : KoraLogLevelInfo, kTag,
                              "%s allocation balance: %zu", thread->name != nullptr ? thread->name : "Thread",
                              thread->heap_size);
        memmgr_heap_disable_thread_trace(xTaskGetCurrentTaskHandle());
    }
    kora_check(thread->state == KoraThreadStateRunning);
    flush_stdout(thread);
    set_state(thread, KoraThreadStateStopping);
    kora_check(kora_message_queue_put(reaper_queue, &thread, KoraWaitForever) == KoraStatusOk);
    vTaskSuspend(nullptr);
    kora_thread_catch();
}

}  // namespace

KoraThread* kora_thread_alloc(void) {
    auto* thread = static_cast<KoraThread*>(malloc(sizeof(KoraThread)));
    common_init(thread);
    return thread;
}

KoraThread* kora_thread_alloc_ex(const char* name, uint32_t stack_size, KoraThreadCallback callback, void* context) {
    KoraThread* thread = kora_thread_alloc();
    kora_thread_set_name(thread, name);
    kora_thread_set_stack_size(thread, stack_size);
    kora_thread_set_callback(thread, callback);
    kora_thread_set_context(thread, context);
    return thread;
}

KoraThread* kora_thread_alloc_service(const char* name, uint32_t stack_size, KoraThreadCallback callback,
                                      void* context) {
    auto* thread = static_cast<KoraThread*>(memmgr_alloc_from_pool(sizeof(KoraThread)));
    thread->stack_buffer = static_cast<uint32_t*>(memmgr_alloc_from_pool(stack_size));
    common_init(thread);
    thread->stack_size = stack_size;
    thread->is_service = true;
    kora_thread_set_name(thread, name);
    kora_thread_set_callback(thread, callback);
    kora_thread_set_context(thread, context);
    return thread;
}

void kora_thread_free(KoraThread* thread) {
    check_stopped(thread);
    kora_check(!thread->is_service);
    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    kora_string_free(thread->output.buffer);
    kora_string_free(thread->input.unread_buffer);
    free(thread);
}

void kora_thread_set_name(KoraThread* thread, const char* name) {
    check_stopped(thread);
    free(thread->name);
    thread->name = copy_or_null(name);
}

void kora_thread_set_appid(KoraThread* thread, const char* appid) {
    check_stopped(thread);
    free(thread->appid);
    thread->appid = copy_or_null(appid);
}

void kora_thread_set_stack_size(KoraThread* thread, size_t stack_size) {
    check_stopped(thread);
    kora_check(stack_size != 0 && stack_size <= kMaxStackSize && stack_size % 4 == 0);
    kora_check(!thread->is_service);
    free(thread->stack_buffer);
    thread->stack_buffer = static_cast<uint32_t*>(malloc(stack_size));
    thread->stack_size = stack_size;
}

void kora_thread_set_callback(KoraThread* thread, KoraThreadCallback callback) {
    check_stopped(thread);
    thread->callback = callback;
}

void kora_thread_set_context(KoraThread* thread, void* context) {
    check_stopped(thread);
    thread->context = context;
}

void kora_thread_set_priority(KoraThread* thread, KoraThreadPriority priority) {
    check_stopped(thread);
    kora_check(priority <= KoraThreadPriorityIsr);
    thread->priority = priority;
}

void kora_thread_set_state_callback(KoraThread* thread, KoraThreadStateCallback callback) {
    check_stopped(thread);
    thread->state_callback = callback;
}

void kora_thread_set_signal_callback(KoraThread* thread, KoraThreadSignalCallback callback, void* context) {
    kora_check(thread != nullptr);
    kora_check(thread->state == KoraThreadStateStopped || thread == kora_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

KoraThreadSignalCallback kora_thread_get_signal_callback(const KoraThread* thread) {
    kora_check(thread != nullptr);
    return thread->signal_callback;
}

bool kora_thread_signal(KoraThread* thread, uint32_t signal, void* argument) {
    kora_check(thread != nullptr);
    return thread->signal_callback != nullptr && thread->signal_callback(signal, argument, thread->signal_context);
}

void kora_thread_set_stdout_callback(KoraThread* thread, KoraThreadStdoutWriteCallback callback, void* context) {
    check_stopped(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void kora_thread_stdout_write(const char* data, size_t size) {
    KoraThread* thread = kora_thread_get_current();
    kora_check(thread != nullptr);
    for (size_t i = 0; i < size; ++i) kora_string_push_back(thread->output.buffer, data[i]);
}

KoraThreadState kora_thread_get_state(const KoraThread* thread) {
    kora_check(thread != nullptr);
    return thread->state;
}

const char* kora_thread_get_name(const KoraThread* thread) {
    kora_check(thread != nullptr);
    return thread->name;
}

size_t kora_thread_get_stack_size(const KoraThread* thread) {
    kora_check(thread != nullptr);
    return thread->stack_size;
}

KoraThreadPriority kora_thread_get_priority(const KoraThread* thread) {
    kora_check(thread != nullptr);
    return thread->priority;
}

size_t kora_thread_get_heap_size(const KoraThread* thread) {
    kora_check(thread != nullptr);
    return thread->heap_size;
}

void kora_thread_start(KoraThread* thread) {
    check_stopped(thread);
    kora_check(thread->callback != nullptr);
    kora_check(thread->stack_size != 0);
    set_state(thread, KoraThreadStateStarting);
    TaskHandle_t handle = xTaskCreateStatic(thread_body, thread->name, uint32_t(thread->stack_size / 4), thread,
                                            thread->priority, thread->stack_buffer, &thread->container);
    kora_check(handle == reinterpret_cast<TaskHandle_t>(thread));
}

bool kora_thread_join(KoraThread* thread) {
    kora_check(thread != nullptr);
    kora_check(!thread->is_service);
    kora_check(thread != kora_thread_get_current());
    // Stopped, and its Stopped callback has returned: only then may the joiner free it.
    while (thread->state != KoraThreadStateStopped || reaping == thread) kora_delay_tick(2);
    return true;
}

int32_t kora_thread_get_return_code(const KoraThread* thread) {
    check_stopped(thread);
    return thread->ret;
}

void kora_thread_set_current_priority(KoraThreadPriority priority) {
    kora_check(priority <= KoraThreadPriorityIsr);
    vTaskPrioritySet(nullptr, priority);
}

KoraThreadId kora_thread_get_current_id(void) { return xTaskGetCurrentTaskHandle(); }

KoraThread* kora_thread_get_current(void) {
    if (xTaskGetCurrentTaskHandle() == nullptr) return nullptr;
    return static_cast<KoraThread*>(pvTaskGetThreadLocalStoragePointer(nullptr, kThreadSlot));
}

const char* kora_thread_get_appid(KoraThreadId thread_id) {
    if (kora_kernel_is_irq() || thread_id == nullptr) return "system";
    auto* thread = static_cast<KoraThread*>(
        pvTaskGetThreadLocalStoragePointer(static_cast<TaskHandle_t>(thread_id), kThreadSlot));
    return thread != nullptr ? thread->appid : "system";
}

void kora_thread_yield(void) {
    kora_check(!kora_kernel_is_irq());
    taskYIELD();
}

uint32_t kora_thread_flags_set(KoraThreadId thread_id, uint32_t flags) {
    if (thread_id == nullptr || (flags & 0x80000000u) != 0) return KoraThreadFlagsErrorParameter;
    auto* task = static_cast<TaskHandle_t>(thread_id);
    uint32_t value = 0;
    if (kora_kernel_is_irq()) {
        BaseType_t woken = pdFALSE;
        xTaskNotifyIndexedFromISR(task, kFlagsIndex, flags, eSetBits, &woken);
        xTaskNotifyAndQueryIndexedFromISR(task, kFlagsIndex, 0, eNoAction, &value, nullptr);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskNotifyIndexed(task, kFlagsIndex, flags, eSetBits);
        xTaskNotifyAndQueryIndexed(task, kFlagsIndex, 0, eNoAction, &value);
    }
    return value;
}

uint32_t kora_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if (kora_kernel_is_irq()) return KoraThreadFlagsErrorISR;
    if ((flags & 0x80000000u) != 0) return KoraThreadFlagsErrorParameter;
    const bool all = (options & KoraThreadFlagsWaitAll) != 0;
    const uint32_t clear = (options & KoraThreadFlagsNoClear) != 0 ? 0 : flags;
    const uint32_t entry = kora_get_tick();
    uint32_t remaining = timeout;
    uint32_t collected = 0;
    for (;;) {
        uint32_t received = 0;
        if (xTaskNotifyWaitIndexed(kFlagsIndex, 0, clear, &received, remaining) != pdTRUE) {
            return timeout == 0 ? KoraThreadFlagsErrorResource : KoraThreadFlagsErrorTimeout;
        }
        collected = (collected & flags) | received;
        if (all ? (collected & flags) == flags : (collected & flags) != 0) return collected;
        if (timeout == 0) return KoraThreadFlagsErrorResource;
        if (timeout != KoraWaitForever) {
            const uint32_t elapsed = kora_get_tick() - entry;
            remaining = elapsed >= timeout ? 0 : timeout - elapsed;
        }
    }
}

void kora_thread_init(void) { reaper_queue = kora_message_queue_alloc(8, sizeof(KoraThread*)); }

void kora_thread_scrub(void) {
    for (;;) {
        KoraThread* thread = nullptr;
        kora_check(kora_message_queue_get(reaper_queue, &thread, KoraWaitForever) == KoraStatusOk);
        vTaskDelete(reinterpret_cast<TaskHandle_t>(thread));
        kora_check(pvTaskGetThreadLocalStoragePointer(reinterpret_cast<TaskHandle_t>(thread), kThreadSlot) == thread);
        vTaskSetThreadLocalStoragePointer(reinterpret_cast<TaskHandle_t>(thread), kThreadSlot, nullptr);
        reaping = thread;
        set_state(thread, KoraThreadStateStopped);
        reaping = nullptr;
    }
}

extern "C" void kora_thread_catch(void) { kora_crash("You are doing it wrong"); }
