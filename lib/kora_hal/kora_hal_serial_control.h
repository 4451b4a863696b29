// Serial ports: the log's route out of the device.
#pragma once

#include <stdint.h>

typedef enum : uint8_t {
    KoraHalSerialIdUsart1 = 0,
    KoraHalSerialIdUsart2 = 1,
    KoraHalSerialIdUsart3 = 2,
    KoraHalSerialIdUart4 = 3,
    KoraHalSerialIdUart5 = 4,
    KoraHalSerialIdUsart6 = 5,
    KoraHalSerialIdMax = 6,
} KoraHalSerialId;

// Keeps one log handler sending everything to the port.
void kora_hal_serial_control_set_logging_config(KoraHalSerialId serial_id, uint32_t baud_rate);
