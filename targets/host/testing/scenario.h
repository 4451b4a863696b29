// A small harness for tests that run firmware on the simulated device: tasks from lambdas, a
// trace stamped with tick, device cycles and the running context, and injected interrupts.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "board/board.h"
#include "task.h"

namespace sim::testing {

class Scenario {
public:
    static constexpr uint32_t kStackWords = 256;

    // Creates a task running `body`; it deletes itself when the body returns. Usable before
    // the scheduler starts (in the setup) and from tasks.
    TaskHandle_t spawn(const char* name, UBaseType_t priority, std::function<void()> body);

    // Appends "<tick> <context>: <text>" to the trace.
    void note(const std::string& text);
    // The same with the device time in cycles, for traces that must match to the cycle.
    void note_exact(const std::string& text);

    // Routes device interrupt `irq` (0-based NVIC line) to `handler`, enables it with NVIC
    // priority `priority` (0 most urgent … 15), and raises it at `when` cycles.
    void interrupt_at(uint64_t when, int irq, uint32_t priority, void (*handler)());

    // Resets the device, runs `setup` in the reset context, then starts the scheduler.
    RunResult run(std::function<void()> setup, uint64_t limit_ms = 10'000);

    std::vector<std::string> trace;
    Board simulation;
    // A run that ends in a crash fails the running test unless this is set.
    bool expect_crash = false;

private:
    struct Slot {
        StaticTask_t tcb;
        StackType_t stack[kStackWords];
        std::function<void()> body;
    };
    std::deque<Slot> slots_;
};

// Keeps the CPU busy for `us` microseconds of device time by polling the cycle counter.
void busy_us(uint32_t us);

// Device interrupt handlers can't capture: the running scenario, for their notes.
Scenario& current_scenario();

}  // namespace sim::testing
