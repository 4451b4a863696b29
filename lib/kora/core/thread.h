// KoraThread: a thin layer over a kernel task. The thread object is the task's control block,
// so a thread pointer and its KoraThreadId are the same address. Life cycle:
// Stopped → (start) Starting → (body) Running → (callback returned) Stopping → (reaper) Stopped.
// Only a Stopped thread may be configured, freed or started again.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef enum : uint8_t {
    KoraThreadStateStopped = 0,
    KoraThreadStateStopping = 1,
    KoraThreadStateStarting = 2,
    KoraThreadStateRunning = 3,
} KoraThreadState;

typedef uint8_t KoraThreadPriority;
enum : uint8_t {
    KoraThreadPriorityIdle = 0,
    KoraThreadPriorityInit = 4,
    KoraThreadPriorityLowest = 14,
    KoraThreadPriorityLow = 15,
    KoraThreadPriorityNormal = 16,
    KoraThreadPriorityHigh = 17,
    KoraThreadPriorityHighest = 18,
    KoraThreadPriorityIsr = 31,
};

typedef struct KoraThread KoraThread;
typedef void* KoraThreadId;
typedef int32_t (*KoraThreadCallback)(void* context);
typedef void (*KoraThreadStateCallback)(KoraThread* thread, KoraThreadState state, void* context);
typedef bool (*KoraThreadSignalCallback)(uint32_t signal, void* argument, void* context);
typedef void (*KoraThreadStdoutWriteCallback)(const char* data, size_t size, void* context);

// Thread flag results with the top bit set are errors.
enum : uint32_t {
    KoraThreadFlagsWaitAny = 0,
    KoraThreadFlagsWaitAll = 1,
    KoraThreadFlagsNoClear = 2,
    KoraThreadFlagsErrorTimeout = 0xFFFFFFFEu,
    KoraThreadFlagsErrorResource = 0xFFFFFFFDu,
    KoraThreadFlagsErrorParameter = 0xFFFFFFFCu,
    KoraThreadFlagsErrorISR = 0xFFFFFFFAu,
};

KoraThread* kora_thread_alloc(void);
KoraThread* kora_thread_alloc_ex(const char* name, uint32_t stack_size, KoraThreadCallback callback, void* context);
// Object and stack from the memory pool for good; such a thread never returns, is never joined,
// freed or resized.
KoraThread* kora_thread_alloc_service(const char* name, uint32_t stack_size, KoraThreadCallback callback,
                                      void* context);
void kora_thread_free(KoraThread* thread);

void kora_thread_set_name(KoraThread* thread, const char* name);
void kora_thread_set_appid(KoraThread* thread, const char* appid);
// 4 … 262140 bytes, a multiple of 4.
void kora_thread_set_stack_size(KoraThread* thread, size_t stack_size);
void kora_thread_set_callback(KoraThread* thread, KoraThreadCallback callback);
void kora_thread_set_context(KoraThread* thread, void* context);
void kora_thread_set_priority(KoraThread* thread, KoraThreadPriority priority);
void kora_thread_set_state_callback(KoraThread* thread, KoraThreadStateCallback callback);
// Allowed while Stopped, or at any time by the thread itself.
void kora_thread_set_signal_callback(KoraThread* thread, KoraThreadSignalCallback callback, void* context);
KoraThreadSignalCallback kora_thread_get_signal_callback(const KoraThread* thread);
// Calls the thread's signal callback; false when it has none or it declined.
bool kora_thread_signal(KoraThread* thread, uint32_t signal, void* argument);
void kora_thread_set_stdout_callback(KoraThread* thread, KoraThreadStdoutWriteCallback callback, void* context);
// Appends to the calling thread's standard output (flushed when its body returns).
void kora_thread_stdout_write(const char* data, size_t size);

KoraThreadState kora_thread_get_state(const KoraThread* thread);
const char* kora_thread_get_name(const KoraThread* thread);
KoraThreadPriority kora_thread_get_priority(const KoraThread* thread);
size_t kora_thread_get_heap_size(const KoraThread* thread);
// The stack's size in bytes.
size_t kora_thread_get_stack_size(const KoraThread* thread);
void kora_thread_start(KoraThread* thread);
// Waits until Stopped (polling every 2 ticks). Not for services or the calling thread.
bool kora_thread_join(KoraThread* thread);
int32_t kora_thread_get_return_code(const KoraThread* thread);

void kora_thread_set_current_priority(KoraThreadPriority priority);
KoraThreadId kora_thread_get_current_id(void);
// Null for kernel tasks.
KoraThread* kora_thread_get_current(void);
// "system" from interrupts, for a null id or a task without a KoraThread.
const char* kora_thread_get_appid(KoraThreadId thread_id);
void kora_thread_yield(void);

// Thread flags: notification index 1 of the target task, bits 0–30.
uint32_t kora_thread_flags_set(KoraThreadId thread_id, uint32_t flags);
uint32_t kora_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

// The reaper queue (8 entries) and loop, run forever by the Init thread.
void kora_thread_init(void);
[[noreturn]] void kora_thread_scrub(void);
// Return address of every task: crashes with "You are doing it wrong".
extern "C" [[noreturn]] void kora_thread_catch(void);
