#include "fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kora/core/asan.h"
#if defined(KORA_ASAN)
#include <sanitizer/common_interface_defs.h>
#define TORVANE_ASAN 1
#endif

namespace sim {
namespace {
Fiber* g_starting = nullptr;  // the fiber whose trampoline is about to run

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::abort();
}
}  // namespace

Fiber::Fiber() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &stack_bottom_, &stack_bytes_);
        pthread_attr_destroy(&attr);
    }
}

Fiber::Fiber(std::function<void()> entry, size_t stack_bytes) : entry_(std::move(entry)) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    stack_bytes_ = (stack_bytes + page - 1) / page * page;
    mapping_bytes_ = stack_bytes_ + page;
    mapping_ = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
    if (mapping_ == MAP_FAILED) fail("fiber stack");
    if (mprotect(mapping_, page, PROT_NONE) != 0) fail("fiber guard page");
    stack_bottom_ = static_cast<char*>(mapping_) + page;
    if (getcontext(&context_) != 0) fail("getcontext");
    context_.uc_stack.ss_sp = stack_bottom_;
    context_.uc_stack.ss_size = stack_bytes_;
    context_.uc_link = nullptr;
    makecontext(&context_, &Fiber::trampoline, 0);
}

Fiber::~Fiber() {
    if (mapping_ != nullptr) {
#ifdef TORVANE_ASAN
        // Frames left on an abandoned stack keep their poison; clear it before the pages go.
        ASAN_UNPOISON_MEMORY_REGION(stack_bottom_, stack_bytes_);
#endif
        munmap(mapping_, mapping_bytes_);
    }
}

void Fiber::trampoline() {
    Fiber* self = g_starting;
#ifdef TORVANE_ASAN
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    self->entry_();
    std::fprintf(stderr, "sim: a fiber's entry returned\n");
    std::abort();
}

void Fiber::switch_to(Fiber& next, bool abandon) {
    if (next.mapping_ != nullptr) g_starting = &next;
#ifdef TORVANE_ASAN
    __sanitizer_start_switch_fiber(abandon ? nullptr : &fake_stack_, next.stack_bottom_, next.stack_bytes_);
#else
    (void)abandon;
#endif
    if (swapcontext(&context_, &next.context_) != 0) fail("swapcontext");
#ifdef TORVANE_ASAN
    __sanitizer_finish_switch_fiber(fake_stack_, nullptr, nullptr);
#endif
}

// Untouched stack pages read as zero, so the lowest non-zero word marks the deepest use.
__attribute__((no_sanitize_address)) size_t Fiber::max_stack_used() const {
    if (mapping_ == nullptr) return 0;
    const auto* words = static_cast<const volatile uint64_t*>(stack_bottom_);
    const size_t count = stack_bytes_ / sizeof(uint64_t);
    for (size_t i = 0; i < count; ++i) {
        if (words[i] != 0) return (count - i) * sizeof(uint64_t);
    }
    return 0;
}

}  // namespace sim
