// The clock switch table's facts, for the board's own checks against the chip: where each
// peripheral's enable bit sits in the reset and clock controller and whether it has a reset bit
// (0x28 below the enable register, at the same bit).
#pragma once

#include <stdint.h>

#include "kora_hal/kora_hal_bus.h"

struct KoraHalBusSwitch {
    uint16_t enable_offset;  // from the controller's base
    uint8_t bit;
    bool resettable;
};

KoraHalBusSwitch kora_hal_bus_switch(KoraHalBus bus);
