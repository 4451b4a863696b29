// Crash reports from real faults, each in a run of its own (a crash ends the run): the console
// must show the report the device would show.
#include "kora/core/check.h"
#include "kora/core/thread.h"
#include "target_test.h"

TARGET_TEST(Crash, NullPointerWrite) {
    // Through a variable, so the compiler cannot see the null pointer.
    volatile uintptr_t address = 0x10;
    *reinterpret_cast<volatile uint32_t*>(address) = 1;
}

namespace {

uint32_t descend(volatile uint8_t* above, uint32_t depth);
// Called through a variable: the compiler may not turn the recursion into a loop.
uint32_t (*volatile next_level)(volatile uint8_t*, uint32_t) = descend;

// Each level keeps a frame of a few hundred bytes alive until the stack runs out.
__attribute__((noinline)) uint32_t descend(volatile uint8_t* above, uint32_t depth) {
    volatile uint8_t frame[200];
    frame[0] = uint8_t(depth);
    frame[199] = above != nullptr ? above[0] : 0;
    return next_level(frame, depth + 1) + frame[199];
}

}  // namespace

// Frames of a few hundred bytes step over the guard: the stack limit stops the frame that would
// cross the bottom of the stack.
TARGET_TEST(Crash, StackOverflow) {
    KoraThread* thread = target_test_thread("Deep", 1024, KoraThreadPriorityNormal, [](void*) -> int32_t {
        return int32_t(descend(nullptr, 0));
    }, nullptr);
    target_test_join_and_free(thread);
}

namespace {

uint32_t creep(uint32_t depth);
uint32_t (*volatile next_step)(uint32_t) = creep;

// A few words a level: the stack walks down into the guard above the stack's bottom.
__attribute__((noinline)) uint32_t creep(uint32_t depth) {
    volatile uint32_t word = depth;
    return next_step(depth + 1) + word;
}

}  // namespace

TARGET_TEST(Crash, StackOverflowIntoTheGuard) {
    KoraThread* thread = target_test_thread("Creep", 1024, KoraThreadPriorityNormal, [](void*) -> int32_t {
        return int32_t(creep(0));
    }, nullptr);
    target_test_join_and_free(thread);
}

namespace {

// Calls the crash entry the way a failed check does (the message in r12, so that the argument
// registers are the caller's), with every register set to a value the report must show.
__attribute__((naked, noreturn)) void crash_with_known_registers() {
    __asm volatile(
        "   ldr     r0, =0x0badc0de   \n"
        "   ldr     r1, =0x11111111   \n"
        "   ldr     r2, =0x22222222   \n"
        "   ldr     r3, =0x33333333   \n"
        "   ldr     r4, =0x44444444   \n"
        "   ldr     r5, =0x55555555   \n"
        "   ldr     r6, =0x66666666   \n"
        "   ldr     r7, =0x77777777   \n"
        "   ldr     r8, =0x88888888   \n"
        "   ldr     r9, =0x99999999   \n"
        "   ldr     r10, =0xaaaaaaaa  \n"
        "   ldr     r11, =0xbbbbbbbb  \n"
        "   mov     r12, #2           \n"  // the code of a failed kora_check
        "   bl      __kora_crash_implementation \n"
        "   .ltorg                    \n");
}

}  // namespace

TARGET_TEST(Crash, FailedCheckShowsTheCallersRegisters) { crash_with_known_registers(); }

namespace {
volatile uint32_t never_one;
}  // namespace

// A compiled kora_check leaves r0 as its function had it: the message travels in r12.
TARGET_TEST(Crash, FailedCheckKeepsTheFirstArgumentRegister) {
    register uint32_t r0 __asm("r0") = 0x0badc0de;
    __asm volatile("" : "+r"(r0));
    kora_check(never_one == 1);
    __asm volatile("" : : "r"(r0));  // r0 is still wanted after the check
}
