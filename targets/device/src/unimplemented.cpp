// What the device image may lack: built without a cJSON source tree (scripts/deps unpacks one
// into build/deps/cjson), the image stops with a clear crash at its first JSON call instead of
// leaving the link unresolved.
#if !defined(TORVANE_HAS_CJSON)
#include "cJSON.h"
#include "kora/core/check.h"

namespace {
[[noreturn]] void missing(const char* what) { kora_crash(what); }
}  // namespace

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
