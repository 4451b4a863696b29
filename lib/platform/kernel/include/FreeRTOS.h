// Real-time kernel: base types, configuration, port layer and kernel object layouts.
//
// The API follows the FreeRTOS kernel's names and documented semantics so that system code is
// written against the well-known interface. Only static creation is supported: every object's
// memory comes from the caller. Internals live in the Static*_t structs below; system code must
// treat them as opaque.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"

typedef uint32_t StackType_t;
typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;
typedef void (*TaskFunction_t)(void*);

#define portMAX_DELAY ((TickType_t)0xFFFFFFFFUL)
#define portTICK_PERIOD_MS ((TickType_t)(1000UL / configTICK_RATE_HZ))
#define pdMS_TO_TICKS(ms) ((TickType_t)(((uint64_t)(ms) * configTICK_RATE_HZ) / 1000U))
#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdPASS pdTRUE
#define pdFAIL pdFALSE
#define errQUEUE_EMPTY ((BaseType_t)0)
#define errQUEUE_FULL ((BaseType_t)0)

#ifdef __cplusplus
extern "C" {
#endif

// ---- port layer (kernel_port.cpp: shared by every target; the context switch is per target) --

void vPortEnterCritical(void);
void vPortExitCritical(void);
uint32_t ulPortRaiseBASEPRI(void);
void vPortSetBASEPRI(uint32_t value);
void vPortYield(void);
BaseType_t xPortIsInsideInterrupt(void);

#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()
#define portSET_INTERRUPT_MASK_FROM_ISR() ulPortRaiseBASEPRI()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vPortSetBASEPRI(x)
#define portDISABLE_INTERRUPTS() ((void)ulPortRaiseBASEPRI())
#define portENABLE_INTERRUPTS() vPortSetBASEPRI(0)
#define portYIELD() vPortYield()
#define portYIELD_WITHIN_API() vPortYield()
#define portYIELD_FROM_ISR(x) \
    do {                      \
        if ((x) != pdFALSE) { \
            vPortYield();     \
        }                     \
    } while (0)
#define portEND_SWITCHING_ISR(x) portYIELD_FROM_ISR(x)

// Kernel assertion. The application may replace vAssertCalled (weak); the default halts.
void vAssertCalled(const char* file, int line);
// A kernel call the caller may not make where it made it (`what` says why), such as a blocking
// call with interrupts masked, which could never be woken. Weak: the default is a kernel
// assertion; the application may replace it to report `what`.
void vKernelMisuse(const char* what);
#define configASSERT(x)                      \
    do {                                     \
        if (!(x)) {                          \
            vAssertCalled(__FILE__, __LINE__); \
        }                                    \
    } while (0)

// ---- memory for statically created objects ---------------------------------------------------
//
// Opaque to system code: the sizes and alignments of the kernel's objects, with placeholder
// fields only (the kernel checks that each matches its own layout). A handle points to the
// object made in such a buffer.

typedef struct xSTATIC_LIST_ITEM {
    uint64_t xDummy1;
    void* pvDummy2[4];
} StaticListItem_t;

typedef struct xSTATIC_LIST {
    UBaseType_t uxDummy1;
    StaticListItem_t xDummy2;
} StaticList_t;

typedef struct xSTATIC_TCB {
    void* pxDummy1;
    StaticListItem_t xDummy2[2];
    UBaseType_t uxDummy3[3];
    void* pxDummy4;
    uint32_t ulDummy5;
    UBaseType_t uxDummy6;
    char ucDummy7[configMAX_TASK_NAME_LEN];
    void* pvDummy8[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
    uint32_t ulDummy9[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint8_t ucDummy10[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint8_t ucDummy11[2];
    uint32_t ulDummy12;
} StaticTask_t;

typedef struct xSTATIC_QUEUE {
    void* pvDummy1[3];
    StaticList_t xDummy2[2];
    UBaseType_t uxDummy3[3];
    void* pvDummy4;
    UBaseType_t uxDummy5;
    uint8_t ucDummy6[2];
} StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;

typedef struct xSTATIC_EVENT_GROUP {
    uint32_t xDummy1;
    StaticList_t xDummy2;
    uint8_t ucDummy3;
} StaticEventGroup_t;

typedef struct xSTATIC_STREAM_BUFFER {
    size_t uxDummy1[4];
    void* pvDummy2[3];
    uint8_t ucDummy3;
} StaticStreamBuffer_t;

typedef struct xSTATIC_TIMER {
    void* pvDummy1;
    StaticListItem_t xDummy2;
    TickType_t xDummy3;
    void* pvDummy4[2];
    uint8_t ucDummy5;
} StaticTimer_t;

#ifdef __cplusplus
}
#endif
