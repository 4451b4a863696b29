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

// ---- kernel object layouts --------------------------------------------------------------------

struct xLIST;
typedef struct xLIST_ITEM {
    uint64_t xItemValue;  // sort key: wake tick, priority order or event bits
    struct xLIST_ITEM* pxNext;
    struct xLIST_ITEM* pxPrevious;
    void* pvOwner;
    struct xLIST* pxContainer;
} ListItem_t;

typedef struct xLIST {
    UBaseType_t uxNumberOfItems;
    ListItem_t xListEnd;  // sentinel; pxNext is the head
} List_t;

typedef struct tskTaskControlBlock {
    void* pvPortContext;  // target's saved context (host: the task's fiber)
    ListItem_t xStateListItem;
    ListItem_t xEventListItem;
    UBaseType_t uxPriority;
    UBaseType_t uxBasePriority;
    UBaseType_t uxMutexesHeld;
    StackType_t* pxStack;
    uint32_t ulStackDepth;
    UBaseType_t uxTaskNumber;
    char pcTaskName[configMAX_TASK_NAME_LEN];
    void* pvThreadLocalStoragePointers[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
    uint32_t ulNotifiedValue[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint8_t ucNotifyState[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint8_t ucDelayAborted;
    uint8_t ucDeleted;
    uint32_t ulEventResult;  // event-group bits handed to a waiter when it is released
} StaticTask_t;

typedef struct QueueDefinition {
    int8_t* pcHead;  // storage; null for semaphores and mutexes
    int8_t* pcWriteTo;
    int8_t* pcReadFrom;
    List_t xTasksWaitingToSend;
    List_t xTasksWaitingToReceive;
    UBaseType_t uxMessagesWaiting;
    UBaseType_t uxLength;
    UBaseType_t uxItemSize;
    struct tskTaskControlBlock* pxMutexHolder;
    UBaseType_t uxRecursiveCallCount;
    uint8_t ucQueueType;
    uint8_t ucStaticallyAllocated;
} StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;

typedef struct EventGroupDef_t {
    uint32_t uxEventBits;
    List_t xTasksWaitingForBits;
    uint8_t ucStaticallyAllocated;
} StaticEventGroup_t;

typedef struct StreamBufferDef_t {
    volatile size_t xTail;
    volatile size_t xHead;
    size_t xLength;
    size_t xTriggerLevelBytes;
    struct tskTaskControlBlock* volatile xTaskWaitingToReceive;
    struct tskTaskControlBlock* volatile xTaskWaitingToSend;
    uint8_t* pucBuffer;
    uint8_t ucFlags;
} StaticStreamBuffer_t;

struct tmrTimerControl;
typedef void (*TimerCallbackFunction_t)(struct tmrTimerControl* xTimer);
typedef struct tmrTimerControl {
    const char* pcTimerName;
    ListItem_t xTimerListItem;
    TickType_t xTimerPeriodInTicks;
    void* pvTimerID;
    TimerCallbackFunction_t pxCallbackFunction;
    uint8_t ucStatus;
} StaticTimer_t;

#ifdef __cplusplus
}
#endif
