// Execution contexts of the simulated CPU: each kernel task (and the reset context that runs
// `main`) runs on a fiber with its own host stack. Exactly one fiber runs at a time; switching
// is explicit, so the simulation is deterministic.
//
// Host stacks are much larger than the device's task stacks: host frames are bigger (64-bit,
// sanitizers), and a device stack overflow is a device fault we model elsewhere, not a host one.
#pragma once

#include "kora/core/asan.h"

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

#include <cstddef>
#include <functional>

namespace sim {

class Fiber {
public:
    // The context the caller is running on now (the host thread's own stack).
    Fiber();
    // A new context that runs `entry` on its first switch. `entry` must never return.
    explicit Fiber(std::function<void()> entry, size_t stack_bytes = kDefaultStackBytes);
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // Suspends this fiber (which must be the running one) and resumes `next`. With `abandon`,
    // this fiber will never be resumed (lets the sanitizer drop its bookkeeping).
    void switch_to(Fiber& next, bool abandon = false);

    // Deepest use of the stack so far, in bytes (0 for the host thread's context).
    size_t max_stack_used() const;

#if defined(KORA_ASAN)
    static constexpr size_t kDefaultStackBytes = 1024 * 1024;
#else
    static constexpr size_t kDefaultStackBytes = 256 * 1024;
#endif

private:
    static void trampoline();

#if defined(__x86_64__)
    void* sp_ = nullptr;  // saved stack pointer while suspended (see fiber_switch)
#else
    ucontext_t context_{};
#endif
    std::function<void()> entry_;
    void* mapping_ = nullptr;  // guard page + stack
    size_t mapping_bytes_ = 0;
    void* stack_bottom_ = nullptr;
    size_t stack_bytes_ = 0;
    void* fake_stack_ = nullptr;
};

}  // namespace sim
