// The updater service: creates the update task, receives its progress reports and idles.
#pragma once

#include <stdint.h>

int32_t updater_srv(void* argument);
