// The kernel's objects as the kernel sees them. System code sees only the placeholder
// Static*_t types of FreeRTOS.h; every layout here is checked against its placeholder, so an
// upstream kernel could take this one's place without changing system code.
#pragma once

#include <stddef.h>

#include "FreeRTOS.h"
#include "timers.h"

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
} TCB_t;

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
} Queue_t;

typedef struct EventGroupDef_t {
    uint32_t uxEventBits;
    List_t xTasksWaitingForBits;
    uint8_t ucStaticallyAllocated;
} EventGroup_t;

typedef struct StreamBufferDef_t {
    volatile size_t xTail;
    volatile size_t xHead;
    size_t xLength;
    size_t xTriggerLevelBytes;
    struct tskTaskControlBlock* volatile xTaskWaitingToReceive;
    struct tskTaskControlBlock* volatile xTaskWaitingToSend;
    uint8_t* pucBuffer;
    uint8_t ucFlags;
} StreamBuffer_t;

typedef struct tmrTimerControl {
    const char* pcTimerName;
    ListItem_t xTimerListItem;
    TickType_t xTimerPeriodInTicks;
    void* pvTimerID;
    TimerCallbackFunction_t pxCallbackFunction;
    uint8_t ucStatus;
} Timer_t;


static_assert(sizeof(ListItem_t) == sizeof(StaticListItem_t) && alignof(ListItem_t) == alignof(StaticListItem_t));
static_assert(sizeof(List_t) == sizeof(StaticList_t) && alignof(List_t) == alignof(StaticList_t));
static_assert(sizeof(TCB_t) == sizeof(StaticTask_t) && alignof(TCB_t) == alignof(StaticTask_t));
static_assert(sizeof(Queue_t) == sizeof(StaticQueue_t) && alignof(Queue_t) == alignof(StaticQueue_t));
static_assert(sizeof(EventGroup_t) == sizeof(StaticEventGroup_t) && alignof(EventGroup_t) == alignof(StaticEventGroup_t));
static_assert(sizeof(StreamBuffer_t) == sizeof(StaticStreamBuffer_t) &&
              alignof(StreamBuffer_t) == alignof(StaticStreamBuffer_t));
static_assert(sizeof(Timer_t) == sizeof(StaticTimer_t) && alignof(Timer_t) == alignof(StaticTimer_t));
// The port keeps its context in a task's first word (kernel_port.h).
static_assert(offsetof(TCB_t, pvPortContext) == 0);

// The kernel's object behind a caller's static buffer.
inline TCB_t* tcb_of(StaticTask_t* buffer) { return reinterpret_cast<TCB_t*>(buffer); }
inline Queue_t* queue_of(StaticQueue_t* buffer) { return reinterpret_cast<Queue_t*>(buffer); }
inline EventGroup_t* event_group_of(StaticEventGroup_t* buffer) { return reinterpret_cast<EventGroup_t*>(buffer); }
inline StreamBuffer_t* stream_buffer_of(StaticStreamBuffer_t* buffer) { return reinterpret_cast<StreamBuffer_t*>(buffer); }
inline Timer_t* timer_of(StaticTimer_t* buffer) { return reinterpret_cast<Timer_t*>(buffer); }
