// The part of the kernel port that is the same on every target: critical sections through the
// BASEPRI priority ceiling, yielding by pending PendSV, and the tick handler.
#include "FreeRTOS.h"
#include "kernel_port.h"
#include "stm32u5/core_cm33.h"
#include "task.h"

namespace {
// Non-zero until the scheduler starts so that a critical section left before then cannot
// unmask interrupts.
volatile uint32_t critical_nesting = 0xAAAAAAAAu;
}  // namespace

extern "C" void vPortResetCriticalNesting(void) { critical_nesting = 0; }

extern "C" BaseType_t xPortCanBlock(void) { return critical_nesting == 1 && __get_PRIMASK() == 0 ? pdTRUE : pdFALSE; }

extern "C" uint32_t ulPortRaiseBASEPRI(void) {
    const uint32_t previous = __get_BASEPRI();
    __set_BASEPRI(configMAX_SYSCALL_INTERRUPT_PRIORITY);
    __DSB();
    __ISB();
    return previous;
}

extern "C" void vPortSetBASEPRI(uint32_t value) { __set_BASEPRI(value); }

extern "C" void vPortEnterCritical(void) {
    (void)ulPortRaiseBASEPRI();
    critical_nesting = critical_nesting + 1;
    // The task-level form must not be used in a handler; handlers use the FromISR form.
    if (critical_nesting == 1) configASSERT(__get_IPSR() == 0);
}

extern "C" void vPortExitCritical(void) {
    configASSERT(critical_nesting != 0);
    critical_nesting = critical_nesting - 1;
    if (critical_nesting == 0) vPortSetBASEPRI(0);
}

extern "C" void vPortYield(void) {
    SCB->ICSR = SCB_ICSR_PENDSVSET_Msk;
    __DSB();
    __ISB();
}

extern "C" BaseType_t xPortIsInsideInterrupt(void) { return __get_IPSR() != 0 ? pdTRUE : pdFALSE; }

extern "C" void xPortSysTickHandler(void) {
    const uint32_t mask = ulPortRaiseBASEPRI();
    if (xTaskIncrementTick() != pdFALSE) vPortYield();
    vPortSetBASEPRI(mask);
}

extern "C" {
const char* volatile pcPortHaltReason = nullptr;
}

#ifdef configTASK_RETURN_ADDRESS
extern "C" void configTASK_RETURN_ADDRESS(void);
#endif

extern "C" void vPortTaskReturned(void) {
#ifdef configTASK_RETURN_ADDRESS
    configTASK_RETURN_ADDRESS();
#endif
    configASSERT(false);
    vPortHalt("FreeRTOS Assert");
}

extern "C" __attribute__((weak)) void vKernelMisuse(const char*) { configASSERT(false); }

// Until the runtime installs its crash path, a failed kernel assertion halts the processor.
extern "C" __attribute__((weak)) void vAssertCalled(const char*, int) { vPortHalt("FreeRTOS Assert"); }
