#include "kora_hal/kora_hal_version.h"

const Version* kora_hal_version_get_firmware_version(void) { return version_get(); }

uint8_t kora_hal_version_get_hw_target(void) { return version_get_target(version_get()); }

bool kora_hal_version_do_i_belong_here(void) { return kora_hal_version_get_hw_target() == TORVANE_HW_TARGET; }
