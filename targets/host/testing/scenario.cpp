/*
 * Runs FreeRTOS tasks made from lambdas on a simulated device and collects stamped notes from
 * them. run() drops the previous run's trace and tasks, then boots the device into the setup,
 * which spawns tasks before the scheduler takes over. Interrupt handlers are plain functions and
 * find the scenario through a global pointer that is set only while run() is in progress.
 */
#include "testing/scenario.h"

#include "FreeRTOS.h"

#include <cstdio>

#include "stm32u5/core_cm33.h"
#include "testing/runtime.h"

namespace sim::testing {
namespace {
Scenario* g_scenario = nullptr;

void task_entry(void* parameter) {
    (*static_cast<std::function<void()>*>(parameter))();
    // A FreeRTOS task function must not return, so the task deletes itself here.
    vTaskDelete(nullptr);
}

std::string context() {
    const uint32_t ipsr = __get_IPSR();
    if (ipsr != 0) return "ISR" + std::to_string(int(ipsr) - 16);
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return "main";
    return pcTaskGetName(nullptr);
}
}  // namespace

Scenario& current_scenario() { return *g_scenario; }

TaskHandle_t Scenario::spawn(const char* name, UBaseType_t priority, std::function<void()> body) {
    // The kernel keeps pointers into the slot; a deque leaves its elements in place as it grows,
    // where a vector would move them.
    Slot& slot = slots_.emplace_back();
    slot.body = std::move(body);
    return xTaskCreateStatic(task_entry, name, kStackWords, &slot.body, priority, slot.stack, &slot.tcb);
}

void Scenario::note(const std::string& text) {
    trace.push_back(std::to_string(xTaskGetTickCount()) + " " + context() + ": " + text);
}

void Scenario::note_exact(const std::string& text) {
    trace.push_back(std::to_string(simulation.now()) + " " + context() + ": " + text);
}

void Scenario::interrupt_at(uint64_t when, int irq, uint32_t priority, void (*handler)()) {
    const int exception = irq + 16;
    simulation.set_vector(exception, handler);
    NVIC_SetPriority(static_cast<IRQn_Type>(irq), priority);
    NVIC_EnableIRQ(static_cast<IRQn_Type>(irq));
    Simulation* s = &simulation;
    simulation.schedule_at(when, [s, exception] { s->set_pending(exception); });
}

RunResult Scenario::run(std::function<void()> setup, uint64_t limit_ms) {
    g_scenario = this;
    trace.clear();
    slots_.clear();
    RunResult result = simulation.run(
        [&] {
            // The core at the clock the image runs at, as if the clock tree had been set up.
            simulation.set_core_hz(uint32_t(kCpuHz));
            SystemCoreClock = uint32_t(kCpuHz);
            DWT->CTRL = DWT->CTRL | DWT_CTRL_CYCCNTENA_Msk;
            setup();
            vTaskStartScheduler();
        },
        limit_ms * kCyclesPerMs);
    g_scenario = nullptr;
    if (result.outcome == Outcome::Crash && !expect_crash) report_unexpected_crash(result);
    return result;
}

void busy_us(uint32_t us) {
    const uint32_t start = DWT->CYCCNT;
    const uint32_t cycles = us * uint32_t(kCpuHz / 1'000'000);
    // The unsigned difference stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 it gives
    // 32.
    while (DWT->CYCCNT - start < cycles) {
    }
}

}  // namespace sim::testing
