// The serial control: a service thread ("SerialControlDriver") that owns the six port handles,
// hands a port to one user at a time and keeps the system log flowing out of one port.
#pragma once

#include <stdint.h>

#include "kora_hal/kora_hal_serial.h"

// At hardware start-up: the handles, the queue and the thread; no log port yet.
void kora_hal_serial_control_init(void);
// The port's handle, or null when it is in use. Acquiring the log port stops the log on it;
// the port comes uninitialised.
KoraHalSerialHandle* kora_hal_serial_control_acquire(KoraHalSerialId serial_id);
// The handle must be in use; the port is deinitialised, and the log comes back if it is the
// configured log port.
void kora_hal_serial_control_release(KoraHalSerialHandle* handle);
// Routes the log to that port at that rate (9600..4000000), KoraHalSerialIdMax: no log port.
// Does nothing before kora_hal_serial_control_init.
void kora_hal_serial_control_set_logging_config(KoraHalSerialId serial_id, uint32_t baud_rate);
// The handle is acquired by someone.
bool kora_hal_serial_control_is_busy(KoraHalSerialHandle* handle);
