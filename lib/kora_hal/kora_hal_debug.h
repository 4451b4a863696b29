// The debug port in low-power modes.
#pragma once

// Keeps the debug connection alive in Stop and Standby modes.
void kora_hal_debug_enable(void);
void kora_hal_debug_disable(void);
