// The log: leveled, tagged lines filtered by one global level, stamped with the tick and
// coloured per level, handed in pieces to a list of output handlers.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef uint8_t KoraLogLevel;
enum : uint8_t {
    KoraLogLevelDefault = 0,  // as a setting: Info
    KoraLogLevelNone = 1,
    KoraLogLevelError = 2,
    KoraLogLevelWarn = 3,
    KoraLogLevelInfo = 4,
    KoraLogLevelDebug = 5,
    KoraLogLevelTrace = 6,
};

typedef void (*KoraLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

typedef struct {
    KoraLogHandlerCallback callback;
    void* context;
} KoraLogHandler;

// level := Info, creates the recursive mutex, empty handler list. Once, before any output.
void kora_log_init(void);
// Level above Trace crashes; Default stores Info.
void kora_log_set_level(KoraLogLevel level);
KoraLogLevel kora_log_get_level(void);
// False when an equal (callback, context) pair is already registered. Newest is called first.
bool kora_log_add_handler(KoraLogHandler handler);
// Removes every equal entry; true if any was removed.
bool kora_log_remove_handler(KoraLogHandler handler);
// Raw output to every handler. From interrupts or with interrupts masked it does not lock and
// is dropped while a thread holds the log.
void kora_log_tx(const uint8_t* data, size_t size);
void kora_log_puts(const char* text);
void kora_log_putu32(uint32_t value);     // decimal, no leading zeros
void kora_log_puthex32(uint32_t value);   // lower-case hex, no prefix, no leading zeros
// One line: "<tick> <colour>[<letter>][<tag>] \033[0m<message>\r\n".
void kora_log_print_format(KoraLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void kora_log_print_vformat(KoraLogLevel level, const char* tag, const char* format, va_list args);

// The crash path's output: delivered even when the crashed thread held the log, since with
// interrupts disabled for good nothing else can run to finish its line.
void kora_log_enter_crash_mode(void);

#define KORA_LOG_E(tag, ...) kora_log_print_format(KoraLogLevelError, tag, __VA_ARGS__)
#define KORA_LOG_W(tag, ...) kora_log_print_format(KoraLogLevelWarn, tag, __VA_ARGS__)
#define KORA_LOG_I(tag, ...) kora_log_print_format(KoraLogLevelInfo, tag, __VA_ARGS__)
#define KORA_LOG_D(tag, ...) kora_log_print_format(KoraLogLevelDebug, tag, __VA_ARGS__)
#define KORA_LOG_T(tag, ...) kora_log_print_format(KoraLogLevelTrace, tag, __VA_ARGS__)
