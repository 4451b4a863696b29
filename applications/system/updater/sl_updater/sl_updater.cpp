#include "sl_updater.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/base.h"
#include "kora/core/check.h"
#include "kora/core/event_loop.h"
#include "kora/core/kernel.h"
#include "kora/core/log.h"
#include "kora/core/record.h"
#include "kora/core/stream_buffer.h"
#include "kora/core/string.h"
#include "kora_hal/kora_hal_power.h"
#include "kora_hal/kora_hal_serial_control.h"
#include "services/storage/storage.h"
#include "system/updater/kermit/kermit.h"

namespace {

constexpr const char* kTag = "SlUpdater";
constexpr size_t kRxBufferSize = 512;
constexpr uint32_t kWatchdogMs = 3000;
constexpr uint32_t kFirstBaudRate = 115200;
constexpr uint32_t kAutoBaudTimeoutMs = 13000;
constexpr uint8_t kKermitTimeoutSeconds = 2;
constexpr size_t kBaudRateCount = sizeof sl_updater_baudrate / sizeof sl_updater_baudrate[0];
// Received text the dialogue has not matched is kept up to this length, from its end: a prompt
// that is complete is matched in the step that receives its last byte, so only the start of one
// still arriving needs keeping, and no prompt is longer than this. A chip that talks without end
// cannot fill the heap.
constexpr size_t kRxTailBytes = 128;
// Prompts the dialogue waits for before the upload, each within the watchdog's time.
constexpr uint32_t kPromptsBeforeUpload = 7;
// Characters on the wire per file byte at most (every byte quoted) and bits per character (8N1).
constexpr uint64_t kWorstCharsPerByte = 2;
constexpr uint64_t kBitsPerChar = 10;

}  // namespace

struct SlUpdater {
    KoraEventLoop* event_loop;
    KoraStreamBuffer* rx_buffer;
    KoraString* rx_string;
    KoraString* bootloader_version;
    KoraHalSerialHandle* serial_handle;
    KoraEventLoopTimer* idle_timer;
    uint32_t watchdog_ms;       // the watchdog's interval as the dialogue set it
    uint32_t watchdog_started;  // the tick of its last (re)start
    uint8_t install_timeout_seconds;
    bool is_stack_image;
    uint8_t baud_throttle;
    Si917BootloaderState bootloader_state;
    Si917BootloaderMode bootloader_mode;
    Storage* storage;
    File* firmware_file;
    kermit_t* kermit;
    SlUpdaterProgressCallback progress_callback;
    void* progress_callback_context;
    bool running;
    bool stopping;  // the dialogue or a timer stopped the loop: no further step
    KoraEventLoopTimer* deadline_timer;  // ends the attempt however much the chip talks
};

namespace {

// ---- Kermit's I/O --------------------------------------------------------------------------

int32_t kermit_comms_send(void* context, const uint8_t* buffer, size_t length) {
    auto* instance = static_cast<SlUpdater*>(context);
    KORA_LOG_T(kTag, "Sending %d bytes", int(length));
    kora_hal_serial_tx(instance->serial_handle, buffer, length, KoraWaitForever);
    return int32_t(length);
}

// A read that fails, or stops short of the file's end, is an error: taken as the end of the file
// it would send the image cut short as if it were complete.
int32_t kermit_src_file_read(void* context, uint8_t* buffer, size_t length) {
    auto* instance = static_cast<SlUpdater*>(context);
    File* file = instance->firmware_file;
    const size_t got = storage_file_read(file, buffer, length);
    if (storage_file_get_error(file) != FSE_OK) return -1;
    const uint64_t position = storage_file_tell(file);
    const uint64_t size = storage_file_size(file);
    if (got < length && position < size) return -1;
    if (instance->progress_callback != nullptr && got > 0) {
        instance->progress_callback(SL_UPDATER_PROGRESS_PHASE_UPLOADING, uint8_t(position * 100 / (size + 1)),
                                    instance->progress_callback_context);
    }
    return int32_t(got);
}

// The card's own words for the read that failed.
const char* kermit_src_file_error(void* context) {
    const FS_Error error = storage_file_get_error(static_cast<SlUpdater*>(context)->firmware_file);
    return error != FSE_OK ? filesystem_api_error_get_desc(error) : "file ends before its size";
}

const kermit_io_t kermit_io = {kermit_src_file_read, kermit_comms_send, kermit_src_file_error};

// ---- the dialogue ------------------------------------------------------------------------

// (Re)starts the watchdog with the interval the dialogue chose. The timer's own "restart" takes
// the interval of the last start that took effect, which is 0 before the loop first runs (text
// already waiting would expire the watchdog at once) and the previous attempt's install timeout
// on a later attempt.
void restart_watchdog(SlUpdater* instance, uint32_t interval_ms) {
    instance->watchdog_ms = interval_ms;
    instance->watchdog_started = kora_get_tick();
    kora_event_loop_timer_start(instance->idle_timer, interval_ms);
}

const SlUpdaterBaudeRate& speed_of(const SlUpdater* instance) {
    return sl_updater_baudrate[instance->baud_throttle < kBaudRateCount ? instance->baud_throttle : kBaudRateCount - 1];
}

void send_char(SlUpdater* instance, char c) {
    const uint8_t byte = uint8_t(c);
    kora_hal_serial_tx(instance->serial_handle, &byte, 1, KoraWaitForever);
}

// True when the prompt has arrived; the received text up to its end goes with it, and what
// came after it stays for the next step (a chip may send its next prompt in the same breath).
bool sl_updater_check_rx_for(SlUpdater* instance, const char* text) {
    const size_t at = kora_string_search_str(instance->rx_string, text, 0);
    if (at == KORA_STRING_FAILURE) return false;
    kora_string_right(instance->rx_string, at + strlen(text));
    return true;
}

void stop_loop(SlUpdater* instance) {
    instance->stopping = true;
    kora_event_loop_stop(instance->event_loop);
}

void stop(SlUpdater* instance) {
    KORA_LOG_I(kTag, "Stopping event loop, state: %d", int(instance->bootloader_state));
    stop_loop(instance);
}

void enter_new_leader(SlUpdater* instance) {
    send_char(instance, 'U');
    KORA_LOG_I(kTag, "New Leader sent: %c", 'U');
    if (!sl_updater_check_rx_for(instance, "Baud Rate was updated successfully!")) return;
    KORA_LOG_I(kTag, "BL baud rate set to %ld", long(speed_of(instance).baudrate));
    instance->bootloader_state = Si917BootloaderStateSetImageType;
}

void change_baud_rate(SlUpdater* instance) {
    if (!sl_updater_check_rx_for(instance, "5 115200\r\n")) return;
    const SlUpdaterBaudeRate& speed = speed_of(instance);
    send_char(instance, speed.choice[0]);
    KORA_LOG_I(kTag, "UART Baud Rate speed request sent: %s", speed.choice);
    // The choice leaves at the menu's rate before the port changes to the new one.
    kora_hal_serial_set_baud_rate(instance->serial_handle, speed.baudrate);
    KORA_LOG_I(kTag, "Reference baud set %ld", long(kora_hal_serial_get_baud_rate(instance->serial_handle)));
    // The chip answers the leader with one of its own, which is what the port measures: the
    // detection is armed (the port suspended and back) before the leader goes out, so that
    // neither the leader nor the start of the answer falls in the gap.
    kora_hal_serial_start_auto_baud_rate(instance->serial_handle, KoraHalSerialAutoBaudRateMode0x55Frame);
    send_char(instance, 'U');
    const bool detected = kora_hal_serial_wait_auto_baud_rate(instance->serial_handle, kAutoBaudTimeoutMs);
    // The detection held the loop for as long as it took: the watchdog counts the chip's silence
    // from here, not from the last text before the detection.
    restart_watchdog(instance, kWatchdogMs);
    instance->bootloader_state = Si917BootloaderStateChangeBaudRateNewLeader;
    if (detected) {
        KORA_LOG_I(kTag, "Baud rate auto set %ld", long(kora_hal_serial_get_baud_rate(instance->serial_handle)));
        return;  // the chip's 'U', now received, brings the next step
    }
    // Nothing came back to measure, so nothing will bring the next step either: the link stays
    // at the table's rate and a new leader asks the chip for its confirmation there.
    KORA_LOG_E(kTag, "Baud rate auto set failed");
    enter_new_leader(instance);
}

void boot(SlUpdater* instance) {
    if (instance->bootloader_mode == Si917BootloaderModeProbe) {
        const size_t at = kora_string_search_str(instance->rx_string, "BootLoader Version", 0);
        if (at != KORA_STRING_FAILURE) {
            kora_string_right(instance->rx_string, at);
            const size_t cr = kora_string_search_rchar(instance->rx_string, '\r', 0);
            if (cr != KORA_STRING_FAILURE) kora_string_left(instance->rx_string, cr);
            kora_string_set(instance->bootloader_version, instance->rx_string);
            KORA_LOG_I(kTag, "Probe success");
            instance->bootloader_state = Si917BootloaderStateInstallSuccess;
            return;
        }
    }
    if (!sl_updater_check_rx_for(instance, "Change UART Baud Rate\r\n")) return;
    send_char(instance, 'b');
    KORA_LOG_I(kTag, "UART Baud Rate change request sent: %c", 'b');
    instance->bootloader_state = Si917BootloaderStateChangeBaudRate;
}

// The transfer's bytes go to Kermit one by one, up to the last acknowledgement: what follows it
// is the chip's next words (its verdict may come right behind), which the dialogue reads.
void kermit_send(SlUpdater* instance) {
    const auto* text = reinterpret_cast<const uint8_t*>(kora_string_get_cstr(instance->rx_string));
    const size_t size = kora_string_size(instance->rx_string);
    size_t fed = 0;
    while (fed < size && kermit_is_active(instance->kermit)) {
        if (!kermit_feed_serial_data(instance->kermit, text + fed, 1)) {
            KORA_LOG_E(kTag, "Kermit error");
            stop(instance);
            return;
        }
        ++fed;
    }
    kora_string_right(instance->rx_string, fed);
    if (kermit_is_active(instance->kermit)) return;
    KORA_LOG_I(kTag, "Kermit upload complete");
    instance->bootloader_state = Si917BootloaderStateWaitInstall;
    if (instance->progress_callback != nullptr) {
        instance->progress_callback(SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, 0, instance->progress_callback_context);
    }
}

// The chip's verdict on the installation, once the upload is over and if the received text holds
// it; true when it did (the dialogue has stopped).
bool sl_updater_check_verdict(SlUpdater* instance) {
    if (instance->bootloader_state != Si917BootloaderStateWaitInstall) return false;
    if (sl_updater_check_rx_for(instance, "Upgradation Successful")) {
        KORA_LOG_W(kTag, "Install success");
        instance->bootloader_state = Si917BootloaderStateInstallSuccess;
    } else if (sl_updater_check_rx_for(instance, "Upgradation Failed")) {
        KORA_LOG_E(kTag, "Install failed");
        instance->bootloader_state = Si917BootloaderStateInstallFail;
    } else {
        return false;
    }
    stop(instance);
    return true;
}

void sl_updater_handle_step(SlUpdater* instance) {
    const bool nwp = instance->is_stack_image;
    switch (instance->bootloader_state) {
        case Si917BootloaderStateInit:
            if (!sl_updater_check_rx_for(instance, "Enter 'U'")) return;
            send_char(instance, 'U');
            KORA_LOG_I(kTag, "Leader sent: %c", 'U');
            instance->bootloader_state = Si917BootloaderStateBoot;
            return;
        case Si917BootloaderStateBoot: boot(instance); return;
        case Si917BootloaderStateChangeBaudRate: change_baud_rate(instance); return;
        case Si917BootloaderStateChangeBaudRateNewLeader:
        case Si917BootloaderStateChangeBaudRateSuccess: enter_new_leader(instance); return;
        case Si917BootloaderStateSetImageType: {
            if (!sl_updater_check_rx_for(instance, "Enter Next Command")) return;
            kora_delay_ms(10);
            const char type = nwp ? 'B' : '4';
            send_char(instance, type);
            KORA_LOG_I(kTag, "Image type set to: %c", type);
            instance->bootloader_state = Si917BootloaderStateSetImageSlot;
            return;
        }
        case Si917BootloaderStateSetImageSlot: {
            if (!sl_updater_check_rx_for(instance, nwp ? "Enter Wireless Image No(0-f)" : "Enter M4 Image No(1-f)")) {
                return;
            }
            const char slot = nwp ? '0' : '1';
            send_char(instance, slot);
            KORA_LOG_I(kTag, "Image slot set to: %c", slot);
            instance->bootloader_state = Si917BootloaderStateKermitInit;
            return;
        }
        case Si917BootloaderStateKermitInit:
            if (!sl_updater_check_rx_for(instance, nwp ? "Send NWP firmware(*.rps) " : "Send MCU firmware(*.rps)")) return;
            KORA_LOG_W(kTag, "Kermit init");
            instance->bootloader_state = Si917BootloaderStateKermitSend;
            (void)kermit_start(instance->kermit, kKermitTimeoutSeconds);
            return;
        case Si917BootloaderStateKermitSend: kermit_send(instance); return;
        case Si917BootloaderStateWaitInstall: (void)sl_updater_check_verdict(instance); return;
        case Si917BootloaderStateInstallSuccess:
        case Si917BootloaderStateInstallFail: stop(instance); return;
        default:
            KORA_LOG_E(kTag, "Invalid state: %d", int(instance->bootloader_state));
            stop(instance);
            return;
    }
}

// Runs the dialogue on the received text: a step that moves to the next state leaves the text
// after what it consumed to that state's step, so replies that arrive together are each taken.
void sl_updater_handle_rx(SlUpdater* instance) {
    for (;;) {
        const Si917BootloaderState before = instance->bootloader_state;
        sl_updater_handle_step(instance);
        if (instance->stopping || instance->bootloader_state == before || kora_string_empty(instance->rx_string)) return;
    }
}

// ---- receive path ------------------------------------------------------------------------

// Interrupt context: the bytes go to the stream buffer without waiting; what does not fit is
// dropped (the dialogue or Kermit then fails the attempt, and the next one starts afresh).
void sl_updater_serial_irq_callback(KoraHalSerialHandle* handle, KoraHalSerialRxEvent event, void* context) {
    auto* instance = static_cast<SlUpdater*>(context);
    kora_check(handle == instance->serial_handle);
    if ((event & KoraHalSerialRxEventData) == 0) return;
    while (kora_hal_serial_rx_available(handle)) {
        const uint8_t byte = kora_hal_serial_rx(handle);
        (void)kora_stream_buffer_send(instance->rx_buffer, &byte, 1, 0);
    }
}

void sl_updater_rx_buffer_callback(void*, void* context) {
    auto* instance = static_cast<SlUpdater*>(context);
    restart_watchdog(instance, instance->watchdog_ms);
    char chunk[64];
    size_t got;
    while ((got = kora_stream_buffer_receive(instance->rx_buffer, chunk, sizeof chunk, 0)) > 0) {
        // A NUL would end the text for every prompt search after it (a chip leaving reset puts
        // one on the line); neither the menu nor a Kermit packet ever carries one.
        for (size_t i = 0; i < got; ++i) {
            if (chunk[i] != '\0') kora_string_push_back(instance->rx_string, chunk[i]);
        }
    }
    if (instance->stopping) return;
    sl_updater_handle_rx(instance);
    const size_t size = kora_string_size(instance->rx_string);
    if (size > kRxTailBytes) kora_string_right(instance->rx_string, size - kRxTailBytes);
}

void sl_update_idle_timer_callback(void* context) {
    auto* instance = static_cast<SlUpdater*>(context);
    if (instance->stopping) return;
    // The loop takes a restart on its next turn: an expiry that fell due while a step held the
    // loop (the baud detection, a long transmission) comes first and is not the chip's silence.
    if (kora_get_tick() - instance->watchdog_started < instance->watchdog_ms) return;
    // A verdict already received is the answer, whatever the time.
    if (sl_updater_check_verdict(instance)) return;
    const uint32_t install_ms = uint32_t(instance->install_timeout_seconds) * 1000;
    if (instance->bootloader_state == Si917BootloaderStateWaitInstall && instance->watchdog_ms != install_ms) {
        restart_watchdog(instance, install_ms);
        KORA_LOG_I(kTag, "Setting install timeout to %d seconds", int(instance->install_timeout_seconds));
        return;
    }
    KORA_LOG_W(kTag, "Watchdog expired");
    stop_loop(instance);
}

void sl_update_deadline_timer_callback(void* context) {
    auto* instance = static_cast<SlUpdater*>(context);
    if (instance->stopping || sl_updater_check_verdict(instance)) return;
    KORA_LOG_W(kTag, "Attempt deadline passed, state: %d", int(instance->bootloader_state));
    stop_loop(instance);
}

// The longest an attempt may take, however much the chip says (its chatter keeps the watchdog
// from expiring): the dialogue before the upload (the baud detection's limit and the watchdog's
// time for each prompt), the upload of `file_size` bytes at the table's rate counted at its worst
// (every byte quoted: two characters of ten bits), doubled for the chip's own work between
// acknowledgements (it programs its flash), then the watchdog's time and the install timeout.
uint32_t sl_updater_attempt_deadline_ms(const SlUpdater* instance, uint64_t file_size) {
    const uint64_t wire_ms = file_size * kWorstCharsPerByte * kBitsPerChar * 1000 / speed_of(instance).baudrate;
    const uint64_t total = uint64_t(kAutoBaudTimeoutMs) + kPromptsBeforeUpload * kWatchdogMs + 2 * wire_ms +
                           kWatchdogMs + uint64_t(instance->install_timeout_seconds) * 1000;
    return total < KoraWaitForever ? uint32_t(total) : KoraWaitForever - 1;
}

bool sl_update_inner_run(SlUpdater* instance, Si917BootloaderMode mode, uint8_t baud_throttle) {
    instance->baud_throttle = baud_throttle < kBaudRateCount ? baud_throttle : uint8_t(kBaudRateCount - 1);
    kermit_reset_state(instance->kermit);
    restart_watchdog(instance, kWatchdogMs);
    instance->bootloader_mode = mode;
    instance->bootloader_state = Si917BootloaderStateInit;
    instance->stopping = false;
    // What the chip said in an earlier attempt means nothing to the chip reset now.
    kora_string_reset(instance->rx_string);
    char stale[64];
    while (kora_stream_buffer_receive(instance->rx_buffer, stale, sizeof stale, 0) > 0) {
    }
    const uint64_t file_size = mode == Si917BootloaderModeDefault ? storage_file_size(instance->firmware_file) : 0;
    kora_event_loop_timer_start(instance->deadline_timer, sl_updater_attempt_deadline_ms(instance, file_size));

    instance->serial_handle = kora_hal_serial_control_acquire(KoraHalSerialIdUsart2);
    kora_check(instance->serial_handle != nullptr);
    kora_hal_serial_init(instance->serial_handle, kFirstBaudRate);
    kora_hal_serial_set_callback(instance->serial_handle, nullptr, sl_updater_serial_irq_callback, instance);
    kora_hal_serial_async_rx_start(instance->serial_handle, false);

    kora_hal_power_reset_917(true);
    send_char(instance, '\0');
    kora_event_loop_run(instance->event_loop);

    const bool ok = instance->bootloader_state == Si917BootloaderStateInstallSuccess;
    kora_event_loop_timer_stop(instance->idle_timer);
    kora_event_loop_timer_stop(instance->deadline_timer);
    kora_hal_power_reset_917(false);
    kora_hal_serial_async_rx_stop(instance->serial_handle);
    kora_hal_serial_set_callback(instance->serial_handle, nullptr, nullptr, nullptr);
    kora_hal_serial_control_release(instance->serial_handle);
    instance->serial_handle = nullptr;
    return ok;
}

}  // namespace

SlUpdater* sl_updater_alloc(void) {
    KORA_LOG_I(kTag, "Starting");
    auto* instance = static_cast<SlUpdater*>(malloc(sizeof(SlUpdater)));
    instance->event_loop = kora_event_loop_alloc();
    instance->rx_buffer = kora_stream_buffer_alloc(kRxBufferSize, 1);
    instance->rx_string = kora_string_alloc();
    instance->bootloader_version = kora_string_alloc();
    instance->kermit = kermit_alloc(&kermit_io, instance);
    instance->storage = static_cast<Storage*>(kora_record_open("storage"));
    instance->firmware_file = storage_file_alloc(instance->storage);
    instance->idle_timer = kora_event_loop_timer_alloc(instance->event_loop, sl_update_idle_timer_callback,
                                                       KoraEventLoopTimerTypePeriodic, instance);
    instance->deadline_timer = kora_event_loop_timer_alloc(instance->event_loop, sl_update_deadline_timer_callback,
                                                           KoraEventLoopTimerTypeOnce, instance);
    kora_event_loop_subscribe_stream_buffer(instance->event_loop, instance->rx_buffer, KoraEventLoopEventIn,
                                            sl_updater_rx_buffer_callback, instance);
    instance->bootloader_state = Si917BootloaderStateInit;
    instance->baud_throttle = 0;
    instance->install_timeout_seconds = 1;
    return instance;
}

void sl_updater_free(SlUpdater* instance) {
    kora_check(instance != nullptr);
    kora_event_loop_timer_free(instance->idle_timer);
    kora_event_loop_timer_free(instance->deadline_timer);
    kora_event_loop_unsubscribe(instance->event_loop, instance->rx_buffer);
    kora_stream_buffer_free(instance->rx_buffer);
    kora_string_free(instance->rx_string);
    kora_string_free(instance->bootloader_version);
    kora_event_loop_free(instance->event_loop);
    kermit_free(instance->kermit);
    storage_file_free(instance->firmware_file);
    kora_record_close("storage");
    free(instance);
    KORA_LOG_I(kTag, "Stopped");
}

void sl_updater_set_progress_callback(SlUpdater* instance, SlUpdaterProgressCallback callback, void* context) {
    kora_check(instance != nullptr);
    instance->progress_callback = callback;
    instance->progress_callback_context = context;
}

bool sl_updater_run(SlUpdater* instance, const char* firmware_path, bool is_stack_image,
                    uint8_t install_timeout_seconds, uint8_t baud_throttle) {
    kora_check(instance != nullptr);
    kora_check(firmware_path != nullptr);
    kora_check(!instance->running);
    instance->is_stack_image = is_stack_image;
    instance->install_timeout_seconds = install_timeout_seconds;
    if (!storage_file_open(instance->firmware_file, firmware_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        KORA_LOG_E(kTag, "Failed to open firmware file");
        storage_file_close(instance->firmware_file);
        return false;
    }
    instance->running = true;
    const bool ok = sl_update_inner_run(instance, Si917BootloaderModeDefault, baud_throttle);
    instance->running = false;
    storage_file_close(instance->firmware_file);
    return ok;
}

Si917BootloaderState sl_updater_get_state(const SlUpdater* instance) {
    kora_check(instance != nullptr);
    return instance->bootloader_state;
}
