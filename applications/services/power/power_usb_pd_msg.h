// USB Power Delivery messages as the sink reads and writes them (SOP only): the header, the
// source's power data objects, the request data objects, our sink capabilities; the rules for
// acknowledging, parsing the capabilities and choosing what to request. No hardware here: the
// sink (power_usb_pd) moves the bytes, these functions decide what they mean.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Message header (16 bits, little-endian on the wire).
typedef union {
    struct __attribute__((packed)) {
        uint16_t msg_type : 5;
        uint16_t data_role : 1;   // 0 UFP, 1 DFP
        uint16_t revision : 2;    // 0 PD 1.0, 1 PD 2.0, 2 PD 3.0
        uint16_t power_role : 1;  // 0 Sink, 1 Source
        uint16_t msg_id : 3;
        uint16_t nb_objects : 3;
        uint16_t extended : 1;
    };
    uint16_t raw;
} PdHeaderSop0;
static_assert(sizeof(PdHeaderSop0) == 2);

typedef enum : uint8_t {
    PdCtrlGoodCrc = 1,
    PdCtrlGotoMin = 2,
    PdCtrlAccept = 3,
    PdCtrlReject = 4,
    PdCtrlPing = 5,
    PdCtrlPsRdy = 6,
    PdCtrlGetSourceCap = 7,
    PdCtrlGetSinkCap = 8,
    PdCtrlDrSwap = 9,
    PdCtrlPrSwap = 10,
    PdCtrlVconnSwap = 11,
    PdCtrlWait = 12,
    PdCtrlSoftReset = 13,
    PdCtrlNotSupported = 16,
} PdControlMessageType;

typedef enum : uint8_t {
    PdDataSourceCapabilities = 1,
    PdDataRequest = 2,
    PdDataBist = 3,
    PdDataSinkCapabilities = 4,
    PdDataVendorDefined = 15,
} PdDataMessageType;

inline constexpr uint8_t pd_revision_2_0 = 1;
inline constexpr uint8_t pd_revision_3_0 = 2;
inline constexpr uint8_t pd_max_objects = 7;
inline constexpr uint8_t pd_max_message_size = 2 + 4 * pd_max_objects;  // 30 bytes

// A source power data object.
typedef union {
    struct __attribute__((packed)) {
        uint32_t : 30;
        uint32_t type : 2;  // 0 fixed, 1 battery, 2 variable, 3 augmented
    };
    struct __attribute__((packed)) {
        uint32_t current_max : 10;  // 10 mA
        uint32_t voltage : 10;      // 50 mV
        uint32_t : 12;
    } fixed;
    struct __attribute__((packed)) {
        uint32_t current_max : 7;  // 50 mA
        uint32_t : 1;
        uint32_t voltage_min : 8;  // 100 mV
        uint32_t : 1;
        uint32_t voltage_max : 8;  // 100 mV
        uint32_t : 3;
        uint32_t apdo_type : 2;  // 0 programmable power supply
        uint32_t : 2;
    } pps;
    uint32_t raw;
} PdPowerDataObject;
static_assert(sizeof(PdPowerDataObject) == 4);

typedef union {
    struct __attribute__((packed)) {
        uint32_t current_max : 10;     // 10 mA
        uint32_t current_target : 10;  // 10 mA
        uint32_t : 4;
        uint32_t no_usb_suspend : 1;
        uint32_t usb_data_support : 1;
        uint32_t : 2;
        uint32_t pdo_id : 4;
    };
    uint32_t raw;
} PdRequestFixed;
static_assert(sizeof(PdRequestFixed) == 4);

typedef union {
    struct __attribute__((packed)) {
        uint32_t current : 7;  // 50 mA
        uint32_t : 2;
        uint32_t voltage : 12;  // 20 mV
        uint32_t : 3;
        uint32_t no_usb_suspend : 1;
        uint32_t usb_data_support : 1;
        uint32_t : 2;
        uint32_t pdo_id : 4;
    };
    uint32_t raw;
} PdRequestPPS;
static_assert(sizeof(PdRequestPPS) == 4);

typedef union {
    struct __attribute__((packed)) {
        uint32_t current : 10;  // 10 mA
        uint32_t voltage : 10;  // 50 mV
        uint32_t : 6;
        uint32_t usb_data_support : 1;
        uint32_t : 3;
        uint32_t type : 2;
    };
    uint32_t raw;
} PdSinkPowerDataObject;
static_assert(sizeof(PdSinkPowerDataObject) == 4);

// What the sink knows of the source's offer (shared with the power service).
typedef struct {
    uint32_t voltage_min;  // mV
    uint32_t voltage_max;  // mV
    uint32_t current_max;  // mA
    uint8_t pdo_id;        // 1-based position in the source's list
    bool is_fixed;
} PowerUsbPdCapabilityEntry;

inline constexpr size_t power_usb_pd_max_caps = 7;

typedef struct {
    uint32_t passive_mode_current;  // mA, from the CC advertisement alone
    uint8_t cap_number;
    uint8_t cc_line;         // 0 none, 1 CC1, 2 CC2
    uint8_t cap_id_current;  // position of the capability in the accepted contract, 0 none
    PowerUsbPdCapabilityEntry cap[power_usb_pd_max_caps];
} PowerUsbPdCapability;

// A source's current ceiling for the sink, whatever a PDO advertises.
inline constexpr uint32_t pd_current_ceiling_ma = 3000;

// Reads the header at `data`; the message length its object count gives (2 + 4 n).
PdHeaderSop0 pd_msg_header(const uint8_t* data);
inline size_t pd_msg_size(PdHeaderSop0 header) { return 2u + 4u * header.nb_objects; }
uint32_t pd_msg_object(const uint8_t* data, uint8_t index);

// Whether a received SOP message gets a GoodCRC: sent by a Source acting as DFP, control types
// 2-24 or data types 1-12 and 15. Takes the revision of an acknowledged message into
// `src_rev_id`.
bool pd_is_ack_required(PdHeaderSop0 header, uint8_t* src_rev_id);
// A header from us (Sink, UFP).
PdHeaderSop0 pd_sink_header(uint8_t msg_type, uint8_t revision, uint8_t msg_id, uint8_t nb_objects);
// Writes a message (header then objects, little-endian) into `buffer`; its length.
size_t pd_msg_build(uint8_t* buffer, PdHeaderSop0 header, const uint32_t* objects);

// The source capabilities in `objects` (count of them) into `caps`: fixed supplies and
// programmable supplies (others skipped, positions kept as pdo_id), currents capped at 3 A.
// False for an empty message (nothing parsed).
bool pd_msg_parse_capabilities(PowerUsbPdCapability* caps, const uint32_t* objects, uint8_t count);

// The entry to request for `voltage_mv` at `current_ma` (0: any): the last fixed one with that
// voltage and enough current, else the last programmable one whose range holds the voltage;
// -1 when none does.
int pd_select_capability(const PowerUsbPdCapability* caps, uint32_t voltage_mv, uint32_t current_ma);

PdRequestFixed pd_request_fixed(uint8_t pdo_id, uint32_t current_ma);
PdRequestPPS pd_request_pps(uint8_t pdo_id, uint32_t voltage_mv, uint32_t current_ma);

// Our sink capabilities: fixed 5 V 3 A and fixed 9 V 3 A, USB data capable.
inline constexpr uint32_t pd_sink_caps[2] = {0x0401912Cu, 0x0402D12Cu};
