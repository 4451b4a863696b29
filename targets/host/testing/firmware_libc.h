// The firmware's C library allocation entry points as host tests reach them: in the host build
// they are renamed inside the firmware archive (cmake/firmware_host_symbols.txt) so that host
// code keeps the host's allocator.
#pragma once

#include <cstddef>

extern "C" {
void* torvane_fw_malloc(size_t size);
void torvane_fw_free(void* pointer);
void* torvane_fw_calloc(size_t count, size_t size);
void* torvane_fw_realloc(void* pointer, size_t size);
char* torvane_fw_strdup(const char* text);
void torvane_fw_abort(void);
void* torvane_fw_new(size_t size);  // the firmware's operator new (renamed from its mangled name)
}
