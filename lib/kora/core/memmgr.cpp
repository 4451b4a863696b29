#include "kora/core/memmgr.h"

#include <new>

#include "kora/core/asan.h"
#include "kora/core/base.h"
#include "kora/core/check.h"
#include "kora/core/memmgr_heap.h"
#include "kora_hal/kora_hal_memory.h"

extern "C" void* malloc(size_t size) KORA_LIBC_NOEXCEPT { return pvPortMalloc(size); }

extern "C" void free(void* pointer) KORA_LIBC_NOEXCEPT { vPortFree(pointer); }

extern "C" void* calloc(size_t count, size_t size) KORA_LIBC_NOEXCEPT {
    // A product that does not fit 32 bits must not turn into a small block.
    const uint64_t total = uint64_t(count) * uint64_t(size);
    if (total > UINT32_MAX || (size != 0 && total / size != count)) kora_crash("out of memory");
    return pvPortMalloc(size_t(total));
}

extern "C" void* realloc(void* pointer, size_t size) KORA_LIBC_NOEXCEPT {
    if (size == 0) {
        vPortFree(pointer);
        return nullptr;
    }
    void* moved = pvPortMalloc(size);
    if (pointer != nullptr) {
        const size_t usable = memmgr_heap_usable_size(pointer);
        // The old block's rounding slack is copied too: allocation zeroes it, so what the new
        // block gains past the old request reads as zero.
        KORA_ASAN_UNPOISON(pointer, usable);
        memcpy(moved, pointer, usable < size ? usable : size);
        vPortFree(pointer);
    }
    return moved;
}

extern "C" char* strdup(const char* text) KORA_LIBC_NOEXCEPT {
    // The C library declares the argument non-null, which would let the compiler drop the check.
    __asm__("" : "+r"(text));
    kora_check(text != nullptr);
    const size_t length = strlen(text) + 1;
    auto* copy = static_cast<char*>(pvPortMalloc(length));
    memcpy(copy, text, length);
    return copy;
}

// The C library's reentrant hooks (linked with --wrap on the device).
extern "C" void* __wrap__malloc_r(void*, size_t size) { return malloc(size); }
extern "C" void __wrap__free_r(void*, void* pointer) { free(pointer); }
extern "C" void* __wrap__calloc_r(void*, size_t count, size_t size) { return calloc(count, size); }
extern "C" void* __wrap__realloc_r(void*, void* pointer, size_t size) { return realloc(pointer, size); }

// The C library's abort ends in the crash path.
extern "C" void abort(void) KORA_LIBC_NOEXCEPT { kora_crash("AbortHandler"); }

void* memmgr_alloc_from_pool(size_t size) {
    void* memory = kora_hal_memory_alloc(size);
    return memory != nullptr ? memory : malloc(size);
}

// C++ allocation goes to the same heap. A zero-size new still needs a unique object.
void* operator new(size_t size) { return malloc(size != 0 ? size : 1); }
void* operator new[](size_t size) { return malloc(size != 0 ? size : 1); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size != 0 ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size != 0 ? size : 1); }
void operator delete(void* pointer) noexcept { free(pointer); }
void operator delete[](void* pointer) noexcept { free(pointer); }
void operator delete(void* pointer, size_t) noexcept { free(pointer); }
void operator delete[](void* pointer, size_t) noexcept { free(pointer); }
