// The kernel handle of a runtime object's kernel object. Runtime objects make their kernel
// objects statically, in a buffer they hold; static creation hands back the buffer's own address
// as the handle (each creation checks it), so the handle is that address seen as its handle type.
#pragma once

// The kernel's headers by <>: a quoted stream_buffer.h would find the runtime's own beside this file.
#include <FreeRTOS.h>
#include <event_groups.h>
#include <queue.h>
#include <stream_buffer.h>
#include <timers.h>

inline EventGroupHandle_t handle_of(StaticEventGroup_t* buffer) { return reinterpret_cast<EventGroupHandle_t>(buffer); }
inline QueueHandle_t handle_of(StaticQueue_t* buffer) { return reinterpret_cast<QueueHandle_t>(buffer); }
inline StreamBufferHandle_t handle_of(StaticStreamBuffer_t* buffer) {
    return reinterpret_cast<StreamBufferHandle_t>(buffer);
}
inline TimerHandle_t handle_of(StaticTimer_t* buffer) { return reinterpret_cast<TimerHandle_t>(buffer); }
