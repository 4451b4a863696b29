// A harness for tests of the runtime on the simulated device: boots the runtime as main does
// (kora_init, early board bring-up), captures every log handler byte without line time, and
// runs the test body in a KoraThread ("Test", priority Normal) with a reaper thread beside it.
//
// The crash idiom:   EXPECT_EQ(Runtime::crash_message([] { kora_check(false); }), "kora_check failed");
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "board/board.h"

namespace sim::testing {

class Runtime {
public:
    // Runs `body` on the booted runtime. The run normally ends as a dead end once everything
    // is done (the reaper waits forever).
    RunResult run(std::function<void()> body, uint64_t limit_ms = 60'000);
    // The same with the storage service up and the card folder `card` in the slot.
    RunResult run_with_card(const std::filesystem::path& card, std::function<void()> body);
    // Everything the log handlers received during the last run.
    const std::string& log();
    // The crash report of the last run: from "[CRASH]" to the end, or empty.
    std::string crash_report();

    // Runs `body` in a fresh runtime that is expected to crash: the crash message, or
    // "no crash (<outcome>)".
    static std::string crash_message(std::function<void()> body);

    // A run that ends in a crash fails the running test (report_unexpected_crash) unless the
    // test said it expects one.
    bool expect_crash = false;

    // Runs before the runtime is initialised (e.g. to preset the boot record).
    std::function<void()> before_boot;
    // Starts the storage service ("StorageSrv", appid "storage") before the test body.
    bool with_storage = false;
    Board simulation;
};

// Called by the harnesses when a run crashed without `expect_crash`. Test programs link the
// version that fails the running test (gtest_support.cpp); elsewhere it prints the crash.
void report_unexpected_crash(const RunResult& result);

// The Test thread's body runs on a KoraThread; handy for interrupt handlers in tests.
Runtime& current_runtime();

// Runs `handler` as device interrupt line `irq` (NVIC priority 6, under the kernel's ceiling)
// at device time `when` (now, if already past). One handler per line at a time.
void interrupt_at(uint64_t when, int irq, std::function<void()> handler);

}  // namespace sim::testing
