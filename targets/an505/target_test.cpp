#include "target_test.h"

#include <string.h>

#include "an505.h"
#include "FreeRTOS.h"
#include "kora/core/kernel.h"
#include "kora/core/log.h"
#include "kora/core/memmgr_heap.h"
#include "kora/kora.h"
#include "kora_hal/kora_hal_interrupt.h"
#include "kora_hal/kora_hal_mpu.h"
#include "kora_hal/kora_hal_os.h"
#include "task.h"
#include "timers.h"

namespace {

constexpr uint32_t kTestTimeoutMs = 20000;
constexpr uint32_t kRunnerStack = 2048;
constexpr uint32_t kTestStack = 4096;
constexpr size_t kMaxStackRecords = 48;

TargetTest* tests;
TargetTest* tests_tail;
uint32_t failures_in_test;
bool crash_expected;
KoraThread* reaper;
constexpr uint32_t kReaperStack = 1024;

struct StackRecord {
    char name[24];
    uint32_t size;
    uint32_t used;
};
StackRecord stack_records[kMaxStackRecords];
size_t stack_record_count;

// Threads started through target_test_thread and not yet freed, with their declared stacks.
struct LiveThread {
    KoraThread* thread;
    uint32_t stack_size;
};
LiveThread live_threads[16];

void put_line(const char* tag, const TargetTest& test) {
    an505_console_puts(tag);
    an505_console_puts(test.suite);
    an505_console_puts(".");
    an505_console_puts(test.name);
    an505_console_puts("\r\n");
}

void console_handler(const uint8_t* data, size_t size, void*) {
    an505_console_write(reinterpret_cast<const char*>(data), size);
}

// Suites that run only when named: a crash ends the run; real-time tests need the emulator's
// idle time in real time.
bool runs_alone(const TargetTest& test) {
    return strcmp(test.suite, "Crash") == 0 || strcmp(test.suite, "RealTime") == 0;
}

// Whether `test` is selected by the command line: "Suite.Name" or "Suite" picks tests; no
// words pick every test of the other suites.
bool selected(const TargetTest& test, const char* filter) {
    if (filter[0] == '\0') return !runs_alone(test);
    const size_t suite_length = strlen(test.suite);
    if (strncmp(filter, test.suite, suite_length) != 0) return false;
    if (filter[suite_length] == '\0' || filter[suite_length] == ' ') return true;
    return filter[suite_length] == '.' && strcmp(filter + suite_length + 1, test.name) == 0;
}

struct Running {
    TargetTest* test;
    TaskHandle_t runner;
};

int32_t test_body(void* context) {
    auto* running = static_cast<Running*>(context);
    running->test->body();
    xTaskNotifyGive(running->runner);
    return 0;
}

int32_t runner(void*) {
    const char* filter = an505_command_line();
    uint32_t run = 0;
    uint32_t failed = 0;
    for (TargetTest* test = tests; test != nullptr; test = test->next) {
        if (!selected(*test, filter)) continue;
        ++run;
        crash_expected = strcmp(test->suite, "Crash") == 0;
        put_line("[ RUN      ] ", *test);
        failures_in_test = 0;
        Running running{test, xTaskGetCurrentTaskHandle()};
        KoraThread* thread = target_test_thread("Test", kTestStack, KoraThreadPriorityNormal, test_body, &running);
        if (ulTaskNotifyTake(pdTRUE, pdMS_TO_TICKS(kTestTimeoutMs)) == 0) {
            put_line("[  TIMEOUT ] ", *test);
            an505_exit(false);
        }
        target_test_join_and_free(thread);
        if (failures_in_test == 0) {
            put_line("[       OK ] ", *test);
        } else {
            ++failed;
            put_line("[  FAILED  ] ", *test);
        }
    }
    // The tasks that ran all along.
    target_test_record_stack("TestRunner", kRunnerStack, uint32_t(uxTaskGetStackHighWaterMark(nullptr)) * 4);
    target_test_record_stack("Reaper", kReaperStack,
                             uint32_t(uxTaskGetStackHighWaterMark(reinterpret_cast<TaskHandle_t>(reaper))) * 4);
    target_test_record_stack(configIDLE_TASK_NAME, kora_idle_stack_size,
                             uint32_t(uxTaskGetStackHighWaterMark(xTaskGetIdleTaskHandle())) * 4);
    target_test_record_stack(configTIMER_SERVICE_TASK_NAME, kora_timer_stack_size,
                             uint32_t(uxTaskGetStackHighWaterMark(xTimerGetTimerDaemonTaskHandle())) * 4);
    for (size_t i = 0; i < stack_record_count; ++i) {
        const StackRecord& record = stack_records[i];
        an505_console_puts("[ STACK    ] ");
        an505_console_puts(record.name);
        an505_console_puts(": ");
        kora_log_putu32(record.used);
        an505_console_puts(" of ");
        kora_log_putu32(record.size);
        an505_console_puts(" bytes\r\n");
    }
    target_test_figure("heap free at the end", uint32_t(xPortGetFreeHeapSize()), "bytes");
    if (run == 0) {
        an505_console_puts("[  FAILED  ] no test matches \"");
        an505_console_puts(filter);
        an505_console_puts("\"\r\n");
        an505_exit(false);
    }
    if (failed == 0) {
        an505_console_puts("[  PASSED  ] ");
        kora_log_putu32(run);
        an505_console_puts(" tests\r\n");
        an505_exit(true);
    }
    an505_console_puts("[  FAILED  ] ");
    kora_log_putu32(failed);
    an505_console_puts(" of ");
    kora_log_putu32(run);
    an505_console_puts(" tests\r\n");
    an505_exit(false);
}

}  // namespace

// The crash report's product hook: the report is complete, and the run ends here. A crash is
// the expected end of a Crash test and a failure anywhere else.
extern "C" void kora_crash_handler(void) {
    an505_console_puts(crash_expected ? "[ CRASHED  ] as the test expects\r\n" : "[  FAILED  ] unexpected crash\r\n");
    an505_exit(crash_expected);
}

TargetTestRegistration::TargetTestRegistration(const char* suite, const char* name, void (*body)())
    : test{suite, name, body, nullptr} {
    if (tests_tail == nullptr) {
        tests = &test;
    } else {
        tests_tail->next = &test;
    }
    tests_tail = &test;
}

bool target_test_check(bool condition, const char* text, const char* file, int line) {
    if (condition) return true;
    ++failures_in_test;
    an505_console_puts(file);
    an505_console_puts(":");
    kora_log_putu32(uint32_t(line));
    an505_console_puts(": check failed: ");
    an505_console_puts(text);
    an505_console_puts("\r\n");
    return false;
}

bool target_test_check_eq(uint32_t actual, uint32_t expected, const char* text, const char* file, int line) {
    if (actual == expected) return true;
    target_test_check(false, text, file, line);
    an505_console_puts("    actual ");
    kora_log_putu32(actual);
    an505_console_puts(", expected ");
    kora_log_putu32(expected);
    an505_console_puts("\r\n");
    return false;
}

void target_test_figure(const char* what, uint32_t value, const char* unit) {
    an505_console_puts("[ FIGURE   ] ");
    an505_console_puts(what);
    an505_console_puts(": ");
    kora_log_putu32(value);
    an505_console_puts(" ");
    an505_console_puts(unit);
    an505_console_puts("\r\n");
}

void target_test_record_stack(const char* name, uint32_t stack_size, uint32_t unused_bytes) {
    for (size_t i = 0; i < stack_record_count; ++i) {
        StackRecord& record = stack_records[i];
        if (strcmp(record.name, name) == 0 && record.size == stack_size) {
            if (stack_size - unused_bytes > record.used) record.used = stack_size - unused_bytes;
            return;
        }
    }
    if (stack_record_count == kMaxStackRecords) return;
    StackRecord& record = stack_records[stack_record_count++];
    strncpy(record.name, name, sizeof(record.name) - 1);
    record.size = stack_size;
    record.used = stack_size - unused_bytes;
}

KoraThread* target_test_thread(const char* name, uint32_t stack_size, KoraThreadPriority priority,
                               KoraThreadCallback callback, void* context) {
    KoraThread* thread = kora_thread_alloc_ex(name, stack_size, callback, context);
    kora_thread_set_priority(thread, priority);
    for (LiveThread& live : live_threads) {
        if (live.thread == nullptr) {
            live = {thread, stack_size};
            break;
        }
    }
    kora_thread_start(thread);
    return thread;
}

int32_t target_test_join_and_free(KoraThread* thread) {
    kora_thread_join(thread);
    const int32_t code = kora_thread_get_return_code(thread);
    for (LiveThread& live : live_threads) {
        if (live.thread != thread) continue;
        // The stopped thread's control block and stack stay until it is freed.
        const uint32_t unused = uint32_t(uxTaskGetStackHighWaterMark(reinterpret_cast<TaskHandle_t>(thread))) * 4;
        target_test_record_stack(kora_thread_get_name(thread), live.stack_size, unused);
        live = {};
    }
    kora_thread_free(thread);
    return code;
}

void an505_main(void) {
    kora_init();
    kora_log_add_handler({console_handler, nullptr});
    // Fault exceptions of their own, the null-pointer region, the kernel's exception levels.
    kora_hal_interrupt_init();
    kora_hal_mpu_init();
    kora_hal_os_init();
    an505_console_puts("\r\nKernel and runtime tests on the emulated Cortex-M33\r\n");
    KoraThread* thread = kora_thread_alloc_ex("TestRunner", kRunnerStack, runner, nullptr);
    kora_thread_set_priority(thread, KoraThreadPriorityHigh);
    kora_thread_start(thread);
    // Finished threads are reaped as in the image: by a thread at the start-up priority.
    reaper = kora_thread_alloc_ex("Reaper", kReaperStack, [](void*) -> int32_t { kora_background(); }, nullptr);
    kora_thread_set_priority(reaper, KoraThreadPriorityInit);
    kora_thread_start(reaper);
    kora_run();
}
