// AddressSanitizer support for memory the firmware manages itself (the device heap): whether
// this build runs under the sanitizer (GCC and clang announce it differently) and the calls
// that mark memory as off limits. Without the sanitizer, as on the device, they cost nothing.
#pragma once

#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__)
#define KORA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORA_ASAN 1
#endif
#endif

#if defined(KORA_ASAN)
#include <sanitizer/asan_interface.h>
#define KORA_ASAN_POISON(address, size) __asan_poison_memory_region((address), (size))
#define KORA_ASAN_UNPOISON(address, size) __asan_unpoison_memory_region((address), (size))
// For the allocator itself, which walks block headers that are off limits to everyone else.
#define KORA_NO_SANITIZE_ADDRESS __attribute__((no_sanitize_address))
#else
#define KORA_ASAN_POISON(address, size) ((void)(address), (void)(size))
#define KORA_ASAN_UNPOISON(address, size) ((void)(address), (void)(size))
#define KORA_NO_SANITIZE_ADDRESS
#endif
