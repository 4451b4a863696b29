// Checks and the crash path: the system's only way of dying.
//
// A failed check prints a crash report through the log handlers (who crashed, why, registers,
// stack and heap figures), calls kora_crash_handler and halts the processor for good. The
// device is never reset from here.
#pragma once

#include <stdint.h>

extern "C" {
// Message: 0 "Fatal Error", 1 "kora_assert failed", 2 "kora_check failed", anything else the
// address of a text printed unchanged. On the device the entry takes the message in r12, not as
// an argument, so r0-r11 and lr still hold the caller's values when it stores them; call it
// through kora_crash_call (the macros below do), never directly.
[[noreturn]] void __kora_crash_implementation(const char* message);
// Product hook called during every crash report (weak; the default writes one line).
void kora_crash_handler(void);
// Crash state, written only by the crash entry.
extern uint32_t __kora_check_registers[13];  // r0..r11, lr
extern const char* __kora_check_message;
}

inline const char* kora_check_message_of(uintptr_t code) { return reinterpret_cast<const char*>(code); }
inline const char* kora_check_message_of(uintptr_t, const char* text) { return text; }

#if defined(__arm__)
[[noreturn]] __attribute__((always_inline)) inline void kora_crash_call(const char* message) {
    register const char* r12 __asm("r12") = message;
    __asm volatile("bl __kora_crash_implementation" : : "r"(r12) : "lr", "memory");
    __builtin_unreachable();
}
#else
[[noreturn]] inline void kora_crash_call(const char* message) { __kora_crash_implementation(message); }
#endif

// kora_check(condition [, message]): crash with the message, or "kora_check failed".
#define kora_check(condition, ...)                                                                   \
    do {                                                                                             \
        if (!(condition)) kora_crash_call(kora_check_message_of(2 __VA_OPT__(, ) __VA_ARGS__));            \
    } while (0)
// kora_assert(condition): crash with "kora_assert failed". Always enabled.
#define kora_assert(condition)                                                         \
    do {                                                                               \
        if (!(condition)) kora_crash_call(kora_check_message_of(1));                   \
    } while (0)
// kora_crash([message]): explicit crash, "Fatal Error" without a message.
#define kora_crash(...) kora_crash_call(kora_check_message_of(0 __VA_OPT__(, ) __VA_ARGS__))

extern "C" {
// The C library's assertion hook: crashes with the failed expression's text.
[[noreturn]] void __wrap___assert_func(const char* file, int line, const char* function, const char* expression);

// Fault exception handlers (vector table entries).
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void FPU_IRQHandler(void);
}
