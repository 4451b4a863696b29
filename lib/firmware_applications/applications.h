// The service table, generated at build time from services.list.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kora/core/thread.h"

typedef enum : uint8_t {
    TorvaneInternalApplicationFlagDefault = 0,
    TorvaneInternalApplicationFlagInsomniaSafe = 1,
} TorvaneInternalApplicationFlag;

typedef struct {
    KoraThreadCallback app;
    const char* name;   // thread name
    const char* appid;
    size_t stack_size;  // bytes
    TorvaneInternalApplicationFlag flags;
} TorvaneInternalApplication;

extern const TorvaneInternalApplication* const TORVANE_SERVICES;
extern const size_t TORVANE_SERVICES_COUNT;
