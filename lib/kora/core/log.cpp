#include "kora/core/log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kora/core/check.h"
#include "kora/core/kernel.h"
#include "kora/core/mutex.h"
#include "kora/core/string.h"

namespace {

struct KoraLogHandlersItem {
    KoraLogHandler handler;
    KoraLogHandlersItem* next;
};

struct KoraLogParams {
    KoraLogLevel log_level;
    KoraMutex* mutex;
    KoraLogHandlersItem* tx_handlers;
};

KoraLogParams kora_log;
bool crash_mode;

struct LevelStyle {
    const char* letter;
    const char* colour;
};
constexpr LevelStyle level_styles[] = {
    {" ", "\033[0m"},    {" ", "\033[0m"},    {"E", "\033[0;31m"}, {"W", "\033[0;33m"},
    {"I", "\033[0;32m"}, {"D", "\033[0;34m"}, {"T", "\033[0;35m"},
};

bool same_handler(const KoraLogHandler& a, const KoraLogHandler& b) {
    return a.callback == b.callback && a.context == b.context;
}

void call_handlers(const uint8_t* data, size_t size) {
    for (KoraLogHandlersItem* item = kora_log.tx_handlers; item != nullptr; item = item->next) {
        item->handler.callback(data, size, item->handler.context);
    }
}

void lock() { kora_check(kora_mutex_acquire(kora_log.mutex, KoraWaitForever) == KoraStatusOk); }
void unlock() { kora_mutex_release(kora_log.mutex); }

// Digits of `value` in `base`, most significant first, without leading zeros.
void put_number(uint32_t value, uint32_t base) {
    char buffer[11];
    size_t at = sizeof buffer - 1;
    buffer[at] = '\0';
    do {
        buffer[--at] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    kora_log_puts(&buffer[at]);
}

}  // namespace

void kora_log_init(void) {
    kora_log.log_level = KoraLogLevelInfo;
    kora_log.mutex = kora_mutex_alloc(KoraMutexTypeRecursive);
    kora_log.tx_handlers = nullptr;
    crash_mode = false;
}

void kora_log_set_level(KoraLogLevel level) {
    kora_check(level <= KoraLogLevelTrace);
    kora_log.log_level = level == KoraLogLevelDefault ? KoraLogLevel(KoraLogLevelInfo) : level;
}

KoraLogLevel kora_log_get_level(void) { return kora_log.log_level; }

bool kora_log_add_handler(KoraLogHandler handler) {
    kora_check(handler.callback != nullptr);
    lock();
    for (KoraLogHandlersItem* item = kora_log.tx_handlers; item != nullptr; item = item->next) {
        if (same_handler(item->handler, handler)) {
            unlock();
            return false;
        }
    }
    auto* item = static_cast<KoraLogHandlersItem*>(malloc(sizeof(KoraLogHandlersItem)));
    item->handler = handler;
    item->next = kora_log.tx_handlers;
    kora_log.tx_handlers = item;
    unlock();
    return true;
}

bool kora_log_remove_handler(KoraLogHandler handler) {
    lock();
    bool removed = false;
    for (KoraLogHandlersItem** link = &kora_log.tx_handlers; *link != nullptr;) {
        KoraLogHandlersItem* item = *link;
        if (same_handler(item->handler, handler)) {
            *link = item->next;
            free(item);
            removed = true;
        } else {
            link = &item->next;
        }
    }
    unlock();
    return removed;
}

void kora_log_tx(const uint8_t* data, size_t size) {
    // Handlers get something to write or nothing: the serial port refuses an empty write, and an
    // empty message or an unnamed thread in a crash report must not end the device.
    if (size == 0) return;
    if (crash_mode) {
        call_handlers(data, size);
        return;
    }
    if (kora_kernel_is_irq_or_masked()) {
        if (kora_mutex_get_owner(kora_log.mutex) != nullptr) return;
        call_handlers(data, size);
        return;
    }
    lock();
    call_handlers(data, size);
    unlock();
}

void kora_log_puts(const char* text) {
    kora_check(text != nullptr);
    kora_log_tx(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void kora_log_putu32(uint32_t value) { put_number(value, 10); }
void kora_log_puthex32(uint32_t value) { put_number(value, 16); }

void kora_log_enter_crash_mode(void) { crash_mode = true; }

void kora_log_print_vformat(KoraLogLevel level, const char* tag, const char* format, va_list args) {
    if (level > kora_log.log_level) return;
    const uint32_t timeout = kora_kernel_is_running() ? KoraWaitForever : 0;
    if (kora_mutex_acquire(kora_log.mutex, timeout) != KoraStatusOk) return;
    const LevelStyle& style = level_styles[level <= KoraLogLevelTrace ? level : KoraLogLevel(KoraLogLevelTrace)];
    KoraString* line = kora_string_alloc();
    kora_string_printf(line, "%lu %s[%s][%s] \033[0m", static_cast<unsigned long>(kora_get_tick()), style.colour,
                       style.letter, tag);
    kora_log_puts(kora_string_get_cstr(line));
    kora_string_reset(line);
    kora_string_vprintf(line, format, args);
    kora_log_puts(kora_string_get_cstr(line));
    kora_string_free(line);
    kora_log_puts("\r\n");
    unlock();
}

void kora_log_print_format(KoraLogLevel level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    kora_log_print_vformat(level, tag, format, args);
    va_end(args);
}
