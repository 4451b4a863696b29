// USART/UART port driver: 8N1 by default, polled transmit into the hardware FIFO, receive by
// interrupt callback, baud-rate arithmetic both ways and the hardware's automatic detection.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef enum : uint8_t {
    KoraHalSerialIdUsart1 = 0,
    KoraHalSerialIdUsart2 = 1,
    KoraHalSerialIdUsart3 = 2,
    KoraHalSerialIdUart4 = 3,
    KoraHalSerialIdUart5 = 4,
    KoraHalSerialIdUsart6 = 5,
    KoraHalSerialIdMax = 6,  // also: no port
} KoraHalSerialId;

typedef struct {
    KoraHalSerialId id;
    bool in_use;
} KoraHalSerialHandle;

typedef enum : uint8_t {
    KoraHalSerialDirectionNone = 0,
    KoraHalSerialDirectionTx = 1,
    KoraHalSerialDirectionRx = 2,
    KoraHalSerialDirectionTxRx = 3,
} KoraHalSerialDirection;

typedef enum : uint8_t {
    KoraHalSerialConfigDataBits7 = 0,
    KoraHalSerialConfigDataBits8 = 1,
    KoraHalSerialConfigDataBits9 = 2,
} KoraHalSerialConfigDataBits;

typedef enum : uint8_t {
    KoraHalSerialConfigParityNone = 0,
    KoraHalSerialConfigParityEven = 1,
    KoraHalSerialConfigParityOdd = 2,
} KoraHalSerialConfigParity;

typedef enum : uint8_t {
    KoraHalSerialConfigStopBits_0_5 = 0,
    KoraHalSerialConfigStopBits_1 = 1,
    KoraHalSerialConfigStopBits_1_5 = 2,
    KoraHalSerialConfigStopBits_2 = 3,
} KoraHalSerialConfigStopBits;

typedef enum : uint8_t {
    KoraHalSerialHwFlowControlNone = 0,
    KoraHalSerialHwFlowControlRts = 1,
    KoraHalSerialHwFlowControlCts = 2,
    KoraHalSerialHwFlowControlRtsCts = 3,
} KoraHalSerialHwFlowControl;

typedef enum : uint8_t {
    KoraHalSerialRxEventData = 1,
    KoraHalSerialRxEventIdle = 2,
    KoraHalSerialRxEventFrameError = 4,
    KoraHalSerialRxEventNoiseError = 8,
    KoraHalSerialRxEventParityError = 16,
    KoraHalSerialRxEventOverrunError = 32,
} KoraHalSerialRxEvent;

typedef enum : uint8_t {
    KoraHalSerialTxEventComplete = 1,
} KoraHalSerialTxEvent;

typedef enum : uint8_t {
    KoraHalSerialAutoBaudRateModeStartBit = 0,
    KoraHalSerialAutoBaudRateModeFallingEdge = 1,
    KoraHalSerialAutoBaudRateMode0x7FFrame = 2,
    KoraHalSerialAutoBaudRateMode0x55Frame = 3,
} KoraHalSerialAutoBaudRateMode;

// Both run in interrupt context.
typedef void (*KoraHalSerialRxCallback)(KoraHalSerialHandle* handle, KoraHalSerialRxEvent event, void* context);
typedef void (*KoraHalSerialTxCallback)(KoraHalSerialHandle* handle, KoraHalSerialTxEvent event, void* context);

inline constexpr uint32_t kora_hal_serial_baud_rate_min = 10;
inline constexpr uint32_t kora_hal_serial_baud_rate_max = 20000000;

// Every call takes a non-null handle; misuse (an uninitialised port, a value out of range, an
// unsupported rate) is a check failure.

// 8 data bits, no parity, 1 stop bit, no flow control, FIFOs on; the port must not be
// initialised already.
void kora_hal_serial_init(KoraHalSerialHandle* handle, uint32_t baud_rate);
// Nothing happens for a port that is not initialised.
void kora_hal_serial_deinit(KoraHalSerialHandle* handle);
// Switches an enabled port off once what it holds to send has left the wire (or the time that
// takes at its rate has passed); the configuration can then be changed.
void kora_hal_serial_suspend(KoraHalSerialHandle* handle);
// Switches the port on and waits until its enabled directions acknowledge.
void kora_hal_serial_resume(KoraHalSerialHandle* handle);

// On an enabled port: suspended and resumed around the change, the bytes already written
// leaving at the old rate.
void kora_hal_serial_set_baud_rate(KoraHalSerialHandle* handle, uint32_t baud_rate);
// What the divider registers give now (after automatic detection: the measured rate); 0 when
// the divider is 0.
uint32_t kora_hal_serial_get_baud_rate(KoraHalSerialHandle* handle);
bool kora_hal_serial_is_baud_rate_supported(KoraHalSerialHandle* handle, uint32_t baud_rate);
// Detection stays enabled after the call. True when the hardware finished without error within
// `timeout` ms; false on its error and when the time runs out first.
bool kora_hal_serial_set_auto_baud_rate(KoraHalSerialHandle* handle, KoraHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout);
// The same in two steps, for a dialogue that must have the detection armed before it sends what
// the peer answers (the peer's first frame is the one measured): start, send, then wait.
void kora_hal_serial_start_auto_baud_rate(KoraHalSerialHandle* handle, KoraHalSerialAutoBaudRateMode mode);
bool kora_hal_serial_wait_auto_baud_rate(KoraHalSerialHandle* handle, uint32_t timeout);

void kora_hal_serial_set_hw_flow_control(KoraHalSerialHandle* handle, KoraHalSerialHwFlowControl flow_control);
void kora_hal_serial_set_callback(KoraHalSerialHandle* handle, KoraHalSerialTxCallback tx_callback,
                                  KoraHalSerialRxCallback rx_callback, void* context);

// Writes bytes into the transmit FIFO as it has room; stops when `timeout` ms (KoraWaitForever:
// no limit) have run out. Returns the bytes written; the last may still be on the wire.
size_t kora_hal_serial_tx(KoraHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size, uint32_t timeout);

// The receive callback gets Data while bytes wait (drain them with rx_available / rx, or the
// interrupt fires again) and, with `report_errors`, the line errors.
void kora_hal_serial_async_rx_start(KoraHalSerialHandle* handle, bool report_errors);
void kora_hal_serial_async_rx_stop(KoraHalSerialHandle* handle);
bool kora_hal_serial_rx_available(KoraHalSerialHandle* handle);
uint8_t kora_hal_serial_rx(KoraHalSerialHandle* handle);

// Tx: flush and wait until the transmit FIFO is empty; Rx: flush what was received.
void kora_hal_serial_clear(KoraHalSerialHandle* handle, KoraHalSerialDirection dir);

void kora_hal_serial_set_config(KoraHalSerialHandle* handle, KoraHalSerialConfigDataBits data_bits,
                                KoraHalSerialConfigParity parity, KoraHalSerialConfigStopBits stop_bits);
void kora_hal_serial_set_transfer_direction(KoraHalSerialHandle* handle, KoraHalSerialDirection dir);
