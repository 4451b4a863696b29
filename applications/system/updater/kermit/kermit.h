// Kermit file sender: stop-and-wait, type-1 checks, '#' control prefixing, no 8th-bit or repeat
// prefixing, extended-length packets for file data. It does no I/O of its own: the file is read
// and the link written through the caller's functions, and the caller feeds every received byte.
// There are no timers and no retransmission: an unexpected answer ends the transfer with an
// error, and the caller's watchdog covers silence.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct {
    // Up to `length` bytes of the file; 0 at its end, negative when the file cannot be read.
    int32_t (*src_file_read)(void* context, uint8_t* buffer, size_t length);
    // Writes bytes to the link; the count written.
    int32_t (*comms_send)(void* context, const uint8_t* buffer, size_t length);
    // Optional: why the last read failed, for the log and the receiver.
    const char* (*src_file_error)(void* context);
} kermit_io_t;

typedef enum : uint8_t {
    KERMIT_PACKET_TYPE_INIT = 'S',
    KERMIT_PACKET_TYPE_DATA = 'D',
    KERMIT_PACKET_TYPE_EOF = 'Z',
    KERMIT_PACKET_TYPE_ACK = 'Y',
    KERMIT_PACKET_TYPE_NAK = 'N',
    KERMIT_PACKET_TYPE_BREAK = 'B',
    KERMIT_PACKET_TYPE_FILE = 'F',
    KERMIT_PACKET_TYPE_ERROR = 'E',  // sent when the file cannot be read
} kermit_packet_type_t;

typedef enum : uint8_t {
    KERMIT_PACKET_STATE_ERROR = 0,
    KERMIT_PACKET_STATE_WAIT_MARK = 1,
    KERMIT_PACKET_STATE_WAIT_LEN = 2,
    KERMIT_PACKET_STATE_WAIT_SEQ = 3,
    KERMIT_PACKET_STATE_WAIT_TYPE = 4,
    KERMIT_PACKET_STATE_WAIT_CONTENTS = 5,
    KERMIT_PACKET_STATE_WAIT_CHECKSUM = 6,
    KERMIT_PACKET_STATE_WAIT_END = 7,
} kermit_packet_state_t;

typedef enum : uint8_t {
    KERMIT_FILE_TRANSFER_STATE_IDLE = 0,
    KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS = 1,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_NAME = 2,  // never entered: the name goes with the ACK of 'S'
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA = 3,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF = 4,
    KERMIT_FILE_TRANSFER_STATE_SEND_BREAK = 5,
    KERMIT_FILE_TRANSFER_STATE_DONE = 6,
} kermit_file_transfer_state_t;

typedef struct {
    uint8_t* data;  // owned
    int32_t sz;
} kermit_packet_t;

typedef struct {
    kermit_packet_t contents;  // the packet being received (its data)
    uint8_t type;
    kermit_packet_state_t state;
    uint8_t seq;
    uint32_t len;       // data bytes still expected
    uint8_t checksum;   // unchar of the received check character
    uint32_t received;  // data bytes stored so far
    uint32_t sum;       // running sum of the bytes the check covers
} kermit_rx_t;

typedef struct {
    uint32_t max_packet_length;      // 94, then the receiver's MAXL
    uint32_t max_ext_packet_length;  // 9024, then the receiver's MAXLX1 * 95 + MAXLX2
    uint8_t seq_counter;             // sequence number of the next packet, 0..63
    const kermit_io_t* io;
    void* io_context;
    kermit_rx_t rx;
    kermit_file_transfer_state_t file_transfer_state;
} kermit_t;

inline constexpr uint32_t kermit_default_max_packet_length = 94;
inline constexpr uint32_t kermit_default_max_ext_packet_length = 9024;
// The name every file is sent under.
inline constexpr char kermit_file_name[] = "FIRMWA.RPS";

kermit_t* kermit_alloc(const kermit_io_t* io, void* context);
void kermit_free(kermit_t* kermit);
// Sequence 0, default limits, receive machine waiting for a mark, transfer Idle.
void kermit_reset_state(kermit_t* kermit);
// The instance must be Idle. Sends Send-Init; false when not all of it was written.
bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds);
// Feeds received bytes one by one; false at the first one that fails the transfer.
bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length);
// True until the transfer is done.
bool kermit_is_active(kermit_t* kermit);

// Packet builders; each takes the current sequence number, which then advances modulo 64.
// Normal form: `length` at most max_packet_length.
kermit_packet_t* kermit_create_packet(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, size_t length);
// Extended-length form: `length` at most max_ext_packet_length.
kermit_packet_t* kermit_create_ext_packet(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data,
                                          size_t length);
void kermit_packet_free(kermit_packet_t* packet);
// Type-1 block check of `length` bytes, as the printable character sent.
uint8_t kermit_checksum(const uint8_t* data, size_t length);
