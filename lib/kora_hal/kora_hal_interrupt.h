// Interrupt names for crash reports.
#pragma once

#include <stdint.h>

// "NMI", "HardFault", … for the core exceptions; null for numbers without a name (the report
// then prints the number).
const char* kora_hal_interrupt_get_name(uint32_t exception_number);
