#include "toolbox/json_alloc.h"

#include <stdlib.h>

#include "cJSON.h"

void json_use_system_heap(void) {
    cJSON_Hooks hooks = {malloc, free};
    cJSON_InitHooks(&hooks);
}
