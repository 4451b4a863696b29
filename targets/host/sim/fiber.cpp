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

#if defined(__x86_64__)
// Saves the callee-saved registers and the floating-point control words on the running stack,
// stores the stack pointer in *save and continues on the stack `next` with what it saved there.
// swapcontext would also save and restore the signal mask (a system call per switch, and the
// simulation switches on every kernel context switch and interrupt), and the address
// sanitizer's wrapper around it clears the shadow of the whole next stack each time; the
// sanitizer still learns of each switch through its fiber calls below.
extern "C" void torvane_fiber_switch(void** save, void* next);
asm(R"(
    .text
    .globl torvane_fiber_switch
    .hidden torvane_fiber_switch
    .type torvane_fiber_switch, @function
torvane_fiber_switch:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size torvane_fiber_switch, .-torvane_fiber_switch
)");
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
#if defined(__x86_64__)
    // The frame torvane_fiber_switch restores from: control words, six registers, and the
    // trampoline as the return address, placed so that the trampoline starts with the stack
    // aligned as after a call (a zero return address above it ends backtraces).
    auto* top = reinterpret_cast<uint64_t*>(static_cast<char*>(stack_bottom_) + stack_bytes_);
    uint64_t* frame = top - 2 - 7;
    uint32_t mxcsr = 0;
    uint16_t fpcw = 0;
    asm volatile("stmxcsr %0\n\tfnstcw %1" : "=m"(mxcsr), "=m"(fpcw));
    frame[0] = uint64_t(mxcsr) | uint64_t(fpcw) << 32;
    for (int i = 1; i <= 6; ++i) frame[i] = 0;
    top[-2] = reinterpret_cast<uint64_t>(&Fiber::trampoline);
    top[-1] = 0;
    sp_ = frame;
#else
    if (getcontext(&context_) != 0) fail("getcontext");
    context_.uc_stack.ss_sp = stack_bottom_;
    context_.uc_stack.ss_size = stack_bytes_;
    context_.uc_link = nullptr;
    makecontext(&context_, &Fiber::trampoline, 0);
#endif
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
#if defined(__x86_64__)
    torvane_fiber_switch(&sp_, next.sp_);
#else
    if (swapcontext(&context_, &next.context_) != 0) fail("swapcontext");
#endif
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
