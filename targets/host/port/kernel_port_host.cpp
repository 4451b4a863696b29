// The kernel's port to the simulated core: each task runs on its own fiber; PendSV picks the
// next task and switches fibers; SysTick drives the tick through the same registers as on the
// device; the idle task's tickless sleep lets virtual time jump to the next deadline.
#include "FreeRTOS.h"
#include "kernel_port.h"
#include "models/core_peripherals.h"
#include "sim/simulation.h"
#include "stm32u5/core_cm33.h"
#include "task.h"

namespace {

sim::Simulation& simulation() {
    sim::Simulation* s = sim::Simulation::current();
    if (s == nullptr) sim::host_fatal_outside_run();
    return *s;
}

sim::Fiber* fiber_of(TaskHandle_t task) { return static_cast<sim::Fiber*>(*pvPortTaskContext(task)); }

constexpr int kPendSVException = 16 + PendSV_IRQn;
constexpr int kSysTickException = 16 + SysTick_IRQn;

void pendsv_handler() {
    const TaskHandle_t from = xTaskGetCurrentTaskHandle();
    const uint32_t mask = ulPortRaiseBASEPRI();
    vTaskSwitchContext();
    vPortSetBASEPRI(mask);
    const TaskHandle_t to = xTaskGetCurrentTaskHandle();
    if (to != from) simulation().switch_to(fiber_of(to));
}

}  // namespace

extern "C" void vPortInitTaskContext(TaskHandle_t task, TaskFunction_t code, void* parameters) {
    *pvPortTaskContext(task) = simulation().create_fiber([code, parameters] {
        simulation().enter_thread_mode();
        code(parameters);
        vPortTaskReturned();
    });
}

extern "C" void vPortReleaseTaskContext(TaskHandle_t task) {
    simulation().release_fiber(fiber_of(task));
    *pvPortTaskContext(task) = nullptr;
}

extern "C" void vPortStartScheduler(void) {
    sim::Simulation& s = simulation();
    s.set_vector(kPendSVException, pendsv_handler);
    // The board's vector table may route the tick through its own handler.
    if (s.vector(kSysTickException) == nullptr) s.set_vector(kSysTickException, xPortSysTickHandler);
    s.set_context_namer([] { return std::string(pcTaskGetName(nullptr)); });
    NVIC_SetPriority(PendSV_IRQn, configKERNEL_INTERRUPT_PRIORITY >> (8 - kNvicPrioBits));
    NVIC_SetPriority(SysTick_IRQn, configKERNEL_INTERRUPT_PRIORITY >> (8 - kNvicPrioBits));
    SysTick->CTRL = 0;
    SysTick->LOAD = configCPU_CLOCK_HZ / configTICK_RATE_HZ - 1;
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    vPortResetCriticalNesting();
    // The reset context is left for good, as the device leaves the main stack.
    s.release_fiber(s.running_fiber());
    __set_BASEPRI(0);
    s.switch_to(fiber_of(xTaskGetCurrentTaskHandle()));
    sim::host_fatal_outside_run();
}

extern "C" void vPortSuppressTicksAndSleep(TickType_t expected_idle_ticks) {
    __disable_irq();
    if (eTaskConfirmSleepModeStatus() == eAbortSleep) {
        __enable_irq();
        return;
    }
    const uint64_t limit = expected_idle_ticks == portMAX_DELAY ? sim::kNever : expected_idle_ticks;
    const uint64_t skipped = simulation().core().sleep_ticks(limit);
    if (skipped > 0) vTaskStepTick(TickType_t(skipped));
    __enable_irq();
}

extern "C" uint32_t ulPortStackHighWaterMark(TaskHandle_t task, uint32_t stack_words) {
    // Host frames are larger than the device's, so this figure errs on the low side.
    const sim::Fiber* fiber = fiber_of(task);
    const size_t used_words = fiber != nullptr ? (fiber->max_stack_used() + 3) / 4 : 0;
    return used_words >= stack_words ? 0 : uint32_t(stack_words - used_words);
}

extern "C" void vPortHalt(const char* reason) {
    __disable_irq();
    pcPortHaltReason = reason != nullptr ? reason : "halted";
    simulation().halt(sim::Outcome::Crash, pcPortHaltReason);
}
