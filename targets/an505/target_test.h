// Tests that run on the emulated core. Each test is registered at start-up, runs in a thread
// of its own (so a test that hangs is reported, not waited for), and reports through checks
// that name the file and line of a failure. The runner writes a line per test, every figure a
// test measured and each thread's stack high-water mark to the console, then ends the run.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kora/core/thread.h"

struct TargetTest {
    const char* suite;
    const char* name;
    void (*body)();
    TargetTest* next;
};

struct TargetTestRegistration {
    TargetTestRegistration(const char* suite, const char* name, void (*body)());
    TargetTest test;
};

#define TARGET_TEST(suite, name)                                                                  \
    static void suite##_##name##_body();                                                        \
    static TargetTestRegistration suite##_##name##_registration(#suite, #name, suite##_##name##_body); \
    static void suite##_##name##_body()

// A failed check marks the running test failed and goes on (the test decides whether later
// steps still make sense).
bool target_test_check(bool condition, const char* text, const char* file, int line);
bool target_test_check_eq(uint32_t actual, uint32_t expected, const char* text, const char* file, int line);
#define TT_CHECK(condition) target_test_check((condition), #condition, __FILE__, __LINE__)
#define TT_CHECK_EQ(actual, expected) \
    target_test_check_eq(uint32_t(actual), uint32_t(expected), #actual " == " #expected, __FILE__, __LINE__)

// A measured figure, written as "[ FIGURE   ] <what>: <value> <unit>".
void target_test_figure(const char* what, uint32_t value, const char* unit);

// Starts a thread and remembers it for the stack report: when it has stopped, the runner reads
// its high-water mark against its declared stack size. The thread is the caller's to join and
// free (target_test_join_and_free records the mark first).
KoraThread* target_test_thread(const char* name, uint32_t stack_size, KoraThreadPriority priority,
                               KoraThreadCallback callback, void* context);
int32_t target_test_join_and_free(KoraThread* thread);
// Records the running thread's stack figures under `name`.
void target_test_record_stack(const char* name, uint32_t stack_size, uint32_t unused_bytes);
