// The build's identity as the board layer reports it.
#pragma once

#include <stdint.h>

#include "version/version.h"

const Version* kora_hal_version_get_firmware_version(void);
// The hardware target number of this build, as its version record states it.
uint8_t kora_hal_version_get_hw_target(void);
// True when the version record's target is the one compiled into this HAL.
bool kora_hal_version_do_i_belong_here(void);
