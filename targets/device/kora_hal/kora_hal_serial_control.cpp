#include "kora_hal/kora_hal_serial_control.h"

#include <stdlib.h>

#include "kora/core/base.h"
#include "kora/core/check.h"
#include "kora/core/event_flag.h"
#include "kora/core/log.h"
#include "kora/core/message_queue.h"
#include "kora/core/thread.h"

namespace {

typedef enum : uint8_t {
    KoraHalSerialControlMessageTypeStop = 0,
    KoraHalSerialControlMessageTypeAcquire = 1,
    KoraHalSerialControlMessageTypeRelease = 2,
    KoraHalSerialControlMessageTypeIsBusy = 3,
    KoraHalSerialControlMessageTypeLogging = 4,
} KoraHalSerialControlMessageType;

typedef struct {
    KoraHalSerialId id;
    uint32_t baud_rate;
} KoraHalSerialControlMessageInputLogging;

typedef struct {
    KoraHalSerialControlMessageType type;
    KoraEventFlag* api_lock;
    union {
        KoraHalSerialId serial_id;
        KoraHalSerialHandle* handle;
        KoraHalSerialControlMessageInputLogging logging;
    } input;
    union {
        KoraHalSerialHandle* handle;
        bool busy;
    } output;
} KoraHalSerialControlMessage;

typedef struct {
    KoraHalSerialHandle handles[KoraHalSerialIdMax];
    KoraMessageQueue* queue;
    KoraThread* thread;
    KoraHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    KoraLogHandler log_handler;
    KoraHalSerialHandle* log_serial;
    bool stop;
} KoraHalSerialControl;

constexpr uint32_t kQueueLength = 8;
constexpr uint32_t kStackSize = 512;
constexpr uint32_t kLogBaudMin = 9600;
constexpr uint32_t kLogBaudMax = 4000000;

KoraHalSerialControl* serial_control;

void log_output(const uint8_t* data, size_t size, void* context) {
    kora_hal_serial_tx(static_cast<KoraHalSerialHandle*>(context), data, size, KoraWaitForever);
}

void kora_hal_serial_control_log_set_handle(KoraHalSerialHandle* handle) {
    if (serial_control->log_serial != nullptr) {
        kora_log_remove_handler(serial_control->log_handler);
        kora_hal_serial_deinit(serial_control->log_serial);
        serial_control->log_serial = nullptr;
    }
    if (handle == nullptr) return;
    serial_control->log_serial = handle;
    kora_hal_serial_init(handle, serial_control->log_config_serial_baud_rate);
    serial_control->log_handler = {log_output, handle};
    kora_log_add_handler(serial_control->log_handler);
}

void handle_stop(KoraHalSerialControlMessage*) { serial_control->stop = true; }

void handle_acquire(KoraHalSerialControlMessage* message) {
    KoraHalSerialHandle* handle = &serial_control->handles[message->input.serial_id];
    if (handle->in_use) {
        message->output.handle = nullptr;
        return;
    }
    if (serial_control->log_serial == handle) kora_hal_serial_control_log_set_handle(nullptr);
    handle->in_use = true;
    message->output.handle = handle;
}

void handle_release(KoraHalSerialControlMessage* message) {
    KoraHalSerialHandle* handle = message->input.handle;
    kora_check(handle->in_use);
    kora_hal_serial_deinit(handle);
    handle->in_use = false;
    if (handle->id == serial_control->log_config_serial_id) kora_hal_serial_control_log_set_handle(handle);
}

void handle_is_busy(KoraHalSerialControlMessage* message) { message->output.busy = message->input.handle->in_use; }

void handle_logging(KoraHalSerialControlMessage* message) {
    const KoraHalSerialControlMessageInputLogging& logging = message->input.logging;
    serial_control->log_config_serial_id = logging.id;
    serial_control->log_config_serial_baud_rate = logging.baud_rate;
    KoraHalSerialHandle* handle = logging.id < KoraHalSerialIdMax ? &serial_control->handles[logging.id] : nullptr;
    kora_hal_serial_control_log_set_handle(handle != nullptr && !handle->in_use ? handle : nullptr);
}

void (*const kora_hal_serial_control_handlers[])(KoraHalSerialControlMessage*) = {
    handle_stop, handle_acquire, handle_release, handle_is_busy, handle_logging,
};

int32_t serial_control_thread(void*) {
    KoraHalSerialControlMessage* message = nullptr;
    do {
        kora_check(kora_message_queue_get(serial_control->queue, &message, KoraWaitForever) == KoraStatusOk);
        kora_check(message->type <= KoraHalSerialControlMessageTypeLogging);
        kora_hal_serial_control_handlers[message->type](message);
        // The caller's message may be gone once its lock is released.
        if (message->api_lock != nullptr) kora_api_lock_release(message->api_lock);
    } while (!serial_control->stop || kora_message_queue_get_count(serial_control->queue) != 0);
    return 0;
}

// Sends the request to the control thread and waits until it has been handled; the answer comes
// back in the caller's message, whose storage outlives the wait.
const KoraHalSerialControlMessage& request(KoraHalSerialControlMessageType type, KoraHalSerialControlMessage* message) {
    kora_check(serial_control != nullptr);
    message->type = type;
    message->api_lock = kora_api_lock_alloc();
    // The queue carries a pointer to the caller's message so the thread can write the answer.
    kora_check(kora_message_queue_put(serial_control->queue, &message, KoraWaitForever) == KoraStatusOk);
    kora_api_lock_wait_and_free(message->api_lock);
    return *message;
}

}  // namespace

void kora_hal_serial_control_init(void) {
    kora_check(serial_control == nullptr);
    serial_control = static_cast<KoraHalSerialControl*>(malloc(sizeof(KoraHalSerialControl)));
    for (uint8_t id = 0; id < KoraHalSerialIdMax; ++id) serial_control->handles[id] = {KoraHalSerialId(id), false};
    serial_control->queue = kora_message_queue_alloc(kQueueLength, sizeof(KoraHalSerialControlMessage*));
    serial_control->log_config_serial_id = KoraHalSerialIdMax;
    serial_control->thread = kora_thread_alloc_ex("SerialControlDriver", kStackSize, serial_control_thread, nullptr);
    kora_thread_set_priority(serial_control->thread, KoraThreadPriorityHighest);
    kora_thread_start(serial_control->thread);
}

KoraHalSerialHandle* kora_hal_serial_control_acquire(KoraHalSerialId serial_id) {
    kora_check(serial_id < KoraHalSerialIdMax);
    KoraHalSerialControlMessage message = {};
    message.input.serial_id = serial_id;
    return request(KoraHalSerialControlMessageTypeAcquire, &message).output.handle;
}

void kora_hal_serial_control_release(KoraHalSerialHandle* handle) {
    kora_check(handle != nullptr);
    KoraHalSerialControlMessage message = {};
    message.input.handle = handle;
    request(KoraHalSerialControlMessageTypeRelease, &message);
}

bool kora_hal_serial_control_is_busy(KoraHalSerialHandle* handle) {
    kora_check(handle != nullptr);
    KoraHalSerialControlMessage message = {};
    message.input.handle = handle;
    return request(KoraHalSerialControlMessageTypeIsBusy, &message).output.busy;
}

void kora_hal_serial_control_set_logging_config(KoraHalSerialId serial_id, uint32_t baud_rate) {
    kora_check(serial_id <= KoraHalSerialIdMax);
    kora_check(baud_rate >= kLogBaudMin && baud_rate <= kLogBaudMax);
    if (serial_control == nullptr) return;
    kora_check(baud_rate >= kora_hal_serial_baud_rate_min && baud_rate <= kora_hal_serial_baud_rate_max);
    KoraHalSerialControlMessage message = {};
    message.input.logging = {serial_id, baud_rate};
    request(KoraHalSerialControlMessageTypeLogging, &message);
}
