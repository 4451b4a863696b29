// Types every runtime module shares.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Result of runtime operations. Blocking operations return Ok, else ErrorResource when the
// timeout was 0 and ErrorTimeout otherwise.
typedef int32_t KoraStatus;
enum : int32_t {
    KoraStatusOk = 0,
    KoraStatusError = -1,
    KoraStatusErrorTimeout = -2,
    KoraStatusErrorResource = -3,
    KoraStatusErrorParameter = -4,
    KoraStatusErrorNoMemory = -5,
    KoraStatusErrorISR = -6,
};

// A timeout that never expires. Timeouts are kernel ticks; one tick is one millisecond.
inline constexpr uint32_t KoraWaitForever = 0xFFFFFFFFu;

// Status of a blocking kernel call that failed after waiting `timeout` ticks.
inline KoraStatus kora_status_after_wait(uint32_t timeout) {
    return timeout == 0 ? KoraStatusErrorResource : KoraStatusErrorTimeout;
}

#if defined(__GLIBC__)
#define KORA_LIBC_NOEXCEPT noexcept
#else
#define KORA_LIBC_NOEXCEPT
#endif
