// The USB Power Delivery sink on UCPD1: watches the Type-C CC lines, talks PD 2.0/3.0 (SOP) with
// the source, requests 5 V and then what the power service asks for, keeps programmable-supply
// contracts alive, and reports each contract and CC change to the power service. After three
// hard resets without a CC change it stays in passive mode (the CC advertisement's current).
//
// Decisions run on the power thread (power_usb_pd_msg_handler on the sink's queue); the UCPD
// interrupt and two kernel timers only post to that queue (the interrupt also acknowledges
// received messages and completes transmissions). The power thread itself never posts to it:
// it is the queue's only reader, so a full queue would never make room.
#pragma once

#include <stdint.h>

#include "kora/core/message_queue.h"
#include "power_usb_pd_msg.h"

typedef struct PowerUsbPd PowerUsbPd;

typedef enum : uint8_t {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
    PdEventIdRequestAgain = 8,  // the sink request time after a Wait has passed
} PdEventId;

typedef struct {
    uint8_t event;  // PdEventId
    union {
        struct {
            uint8_t cc1;  // Type-C voltage states 0-3
            uint8_t cc2;
        } cc_state;
        struct {
            uint8_t ord_set_type;
            uint8_t data[32];  // header and data objects
        } rx_done;
        struct {
            uint32_t voltage_mv;
            uint32_t current_ma;
        } request_power;
    };
} PdMessage;
static_assert(sizeof(PdMessage) == 40);

// Allocates the sink (nothing touches the hardware yet) and hands back its queue, which the
// power service subscribes with power_usb_pd_msg_handler.
PowerUsbPd* power_usb_pd_alloc(KoraMessageQueue** queue);
// Starts the sink (once; a second start crashes). The power thread only: it runs at once.
void power_usb_pd_start(PowerUsbPd* sink);
// Asks for `voltage_mv` at `current_ma` (0: the chosen capability's maximum). The power thread
// only: the request goes out at once.
void power_usb_pd_request_power(PowerUsbPd* sink, uint32_t voltage_mv, uint32_t current_ma);
// Copies the capabilities under their lock.
void power_usb_pd_get_capabilities(PowerUsbPd* sink, PowerUsbPdCapability* caps);
// Loop callback of the sink's queue: takes and handles one message.
void power_usb_pd_msg_handler(void* object, void* context);
