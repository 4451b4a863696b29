// What the device image does not have yet. Each of these is built for the simulated device
// only so far (its host stand-in or model lives under targets/host); on the device it stops
// the image with a clear crash instead of leaving the link unresolved. The list shrinks as the
// pieces land:
//   cJSON built for the Cortex-M33 (set TORVANE_CJSON_SOURCE_DIR to a cJSON source tree to
//   compile it into the image instead)
#include "kora/core/check.h"
#include "stm32u5/core_cm33.h"

#if !defined(TORVANE_HAS_CJSON)
#include "cJSON.h"
#endif

namespace {
[[noreturn]] void missing(const char* what) { kora_crash(what); }
}  // namespace

// ---- cJSON -----------------------------------------------------------------------------------------
#if !defined(TORVANE_HAS_CJSON)
extern "C" {
#define TORVANE_MISSING_JSON() missing("not on the device yet: cJSON")
void cJSON_InitHooks(cJSON_Hooks*) {}
cJSON* cJSON_ParseWithLength(const char*, size_t) { TORVANE_MISSING_JSON(); }
cJSON* cJSON_Parse(const char*) { TORVANE_MISSING_JSON(); }
void cJSON_Delete(cJSON*) {}
cJSON* cJSON_GetObjectItemCaseSensitive(const cJSON* const, const char* const) { TORVANE_MISSING_JSON(); }
cJSON_bool cJSON_IsNumber(const cJSON* const) { TORVANE_MISSING_JSON(); }
cJSON_bool cJSON_IsString(const cJSON* const) { TORVANE_MISSING_JSON(); }
cJSON_bool cJSON_IsObject(const cJSON* const) { TORVANE_MISSING_JSON(); }
cJSON* cJSON_CreateObject(void) { TORVANE_MISSING_JSON(); }
cJSON* cJSON_AddNumberToObject(cJSON* const, const char* const, const double) { TORVANE_MISSING_JSON(); }
void cJSON_DeleteItemFromObjectCaseSensitive(cJSON*, const char*) { TORVANE_MISSING_JSON(); }
cJSON* cJSON_DetachItemViaPointer(cJSON*, cJSON* const) { TORVANE_MISSING_JSON(); }
char* cJSON_Print(const cJSON*) { TORVANE_MISSING_JSON(); }
}
#endif
