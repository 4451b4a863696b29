// A small JSON settings file: integers by key in one root object, saved when freed.
#pragma once

#include <stdint.h>

typedef enum : uint8_t { JsonConfigStatusOk = 0, JsonConfigStatusMissing = 1, JsonConfigStatusError = 2 } JsonConfigStatus;

typedef struct JsonConfig JsonConfig;

JsonConfig* json_config_alloc(void);
// Opens (creating it empty when missing) and parses the file; an empty or unparsable file gives
// a fresh empty object and Missing. Once per instance.
JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path);
// Missing key: with a default, the default is written to the tree and returned (Missing).
JsonConfigStatus json_config_read_int(JsonConfig* inst, const char* key, int* val, int* val_default);
// The same for a setting whose valid values lie in [minimum, maximum]: a value outside is a
// damaged member and is treated as a missing one.
JsonConfigStatus json_config_read_int_in_range(JsonConfig* inst, const char* key, int* val, int* val_default,
                                               int minimum, int maximum);
JsonConfigStatus json_config_write_int(JsonConfig* inst, const char* key, int val);
// Saves pending changes, then releases everything.
JsonConfigStatus json_config_free(JsonConfig* inst);

JsonConfigStatus json_config_read_single_int(char* file_path, char* key, int* val, int* val_default);
JsonConfigStatus json_config_read_single_int_in_range(char* file_path, char* key, int* val, int* val_default,
                                                      int minimum, int maximum);
JsonConfigStatus json_config_write_single_int(char* file_path, char* key, int val);
