#include "kermit.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/check.h"
#include "kora/core/log.h"

namespace {

constexpr const char* kTag = "Kermit";
constexpr uint8_t kMark = 0x01;
constexpr uint8_t kEnd = 0x0D;
constexpr size_t kInitFields = 13;
constexpr size_t kNormalOverhead = 6;    // mark, len, seq, type, check, end
constexpr size_t kExtendedOverhead = 9;  // mark, blank, seq, type, lenx1, lenx2, hcheck, check, end
// A normal packet's LEN counts sequence, type and check besides the data.
constexpr uint32_t kLenBeyondData = 3;

constexpr uint8_t tochar(uint32_t x) { return uint8_t(x + 32); }
constexpr uint32_t unchar(uint8_t c) { return uint32_t(c) - 32; }
constexpr uint8_t ctl(uint8_t x) { return uint8_t(x ^ 64); }

uint8_t check_of_sum(uint32_t sum) {
    const uint32_t s = sum & 0xFF;
    return uint8_t((s + ((s >> 6) & 3)) & 63);
}

kermit_packet_t* packet_alloc(size_t size) {
    auto* packet = static_cast<kermit_packet_t*>(malloc(sizeof(kermit_packet_t)));
    packet->data = static_cast<uint8_t*>(malloc(size));
    packet->sz = int32_t(size);
    return packet;
}

void release_received(kermit_rx_t& rx) {
    free(rx.contents.data);
    rx.contents = {nullptr, 0};
}

bool fail_rx(kermit_t* kermit) {
    kermit->rx.state = KERMIT_PACKET_STATE_ERROR;
    release_received(kermit->rx);
    return false;
}

// Sends a built packet and frees it; a short write fails the step.
bool send_packet(kermit_t* kermit, kermit_packet_t* packet) {
    if (packet == nullptr) return false;
    const int32_t written = kermit->io->comms_send(kermit->io_context, packet->data, size_t(packet->sz));
    const bool ok = written == packet->sz;
    kermit_packet_free(packet);
    return ok;
}

bool send_empty(kermit_t* kermit, kermit_packet_type_t type) {
    return send_packet(kermit, kermit_create_packet(kermit, type, nullptr, 0));
}

// The receiver's answer to Send-Init: exactly 13 fields (what the co-processor's bootloader
// sends). Limits too small for what this sender must send refuse the parameters too.
bool kermit_parse_session_params(kermit_t* kermit, const uint8_t* data, int32_t size) {
    if (size != int32_t(kInitFields)) {
        KORA_LOG_E(kTag, "Invalid ACK packet size: %ld", long(size));
        return false;
    }
    // Each limit is a printable character carrying 0..94: anything else would make the sizes
    // this sender allocates from them wrap around to gigabytes.
    const auto printable = [](uint8_t c) { return c >= 32 && c <= 126; };
    if (!printable(data[0]) || !printable(data[11]) || !printable(data[12])) {
        KORA_LOG_E(kTag, "Receiver's limits invalid: %02x %02x %02x", data[0], data[11], data[12]);
        return false;
    }
    kermit->max_packet_length = unchar(data[0]);
    kermit->max_ext_packet_length = unchar(data[11]) * 95 + unchar(data[12]);
    KORA_LOG_I(kTag, "Established max len: %ld, max ext len: %ld", long(kermit->max_packet_length),
               long(kermit->max_ext_packet_length));
    // The file-name packet and a data packet of one encoded byte (two characters) with its check.
    if (kermit->max_packet_length < sizeof kermit_file_name - 1 + kLenBeyondData ||
        kermit->max_ext_packet_length < 3) {
        KORA_LOG_E(kTag, "Receiver's limits too small: max len %ld, max ext len %ld", long(kermit->max_packet_length),
                   long(kermit->max_ext_packet_length));
        return false;
    }
    return true;
}

// Encodes `b` at `out` (two characters at most); the count written.
size_t encode_byte(uint8_t b, uint8_t* out) {
    if ((b & 0x60) == 0 || b == 0x7F) {
        out[0] = '#';
        out[1] = ctl(b);
        return 2;
    }
    if (b == '#') {
        out[0] = '#';
        out[1] = '#';
        return 2;
    }
    out[0] = b;
    return 1;
}

// The file cannot be read to its end: the receiver is told why in an error packet (the
// receiver's normal-packet limit cuts the text), and the transfer fails; ending it with the
// end-of-file packet would pass a truncated file off as complete.
bool send_read_error(kermit_t* kermit) {
    const char* why = kermit->io->src_file_error != nullptr ? kermit->io->src_file_error(kermit->io_context) : nullptr;
    if (why == nullptr) why = "read error";
    KORA_LOG_E(kTag, "File read failed: %s", why);
    uint8_t text[kermit_default_max_packet_length - kLenBeyondData];
    const size_t limit = kermit->max_packet_length - kLenBeyondData < sizeof text
                             ? kermit->max_packet_length - kLenBeyondData
                             : sizeof text;
    size_t n = 0;
    for (const char* c = why; *c != '\0'; ++c) {
        uint8_t encoded[2];
        const size_t length = encode_byte(uint8_t(*c), encoded);
        if (n + length > limit) break;
        memcpy(text + n, encoded, length);
        n += length;
    }
    (void)send_packet(kermit, kermit_create_packet(kermit, KERMIT_PACKET_TYPE_ERROR, text, n));
    return false;
}

// The next data packet, or the end-of-file packet once the file is exhausted.
bool kermit_encode_file_data_packet(kermit_t* kermit) {
    kora_check(kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA);
    kora_check(kermit->max_ext_packet_length >= 3);
    // Data and check together stay within the receiver's maximum: two characters at most per
    // file byte, one for the check.
    const size_t capacity = kermit->max_ext_packet_length - 1;
    const size_t chunk = capacity / 2;
    auto* raw = static_cast<uint8_t*>(malloc(chunk));
    auto* encoded = static_cast<uint8_t*>(malloc(capacity));
    const int32_t got = kermit->io->src_file_read(kermit->io_context, raw, chunk);
    size_t n = 0;
    for (int32_t i = 0; i < got; ++i) n += encode_byte(raw[i], encoded + n);
    bool ok;
    if (got < 0) {
        ok = send_read_error(kermit);
    } else if (n == 0) {
        KORA_LOG_I(kTag, "EOF packet");
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF;
        ok = send_empty(kermit, KERMIT_PACKET_TYPE_EOF);
    } else {
        ok = send_packet(kermit, kermit_create_ext_packet(kermit, KERMIT_PACKET_TYPE_DATA, encoded, n));
    }
    free(raw);
    free(encoded);
    return ok;
}

bool on_ack(kermit_t* kermit, const kermit_packet_t& packet) {
    switch (kermit->file_transfer_state) {
        case KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS: {
            kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA;
            const bool accepted = kermit_parse_session_params(kermit, packet.data, packet.sz);
            // The name goes out even after refused parameters, when it fits what the receiver takes.
            const size_t name_length = sizeof kermit_file_name - 1;
            if (name_length + kLenBeyondData > kermit->max_packet_length) return false;
            const bool sent = send_packet(kermit, kermit_create_packet(kermit, KERMIT_PACKET_TYPE_FILE,
                                                                       reinterpret_cast<const uint8_t*>(kermit_file_name),
                                                                       name_length));
            return accepted && sent;
        }
        case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA: return kermit_encode_file_data_packet(kermit);
        case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF:
            kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_BREAK;
            return send_empty(kermit, KERMIT_PACKET_TYPE_BREAK);
        case KERMIT_FILE_TRANSFER_STATE_SEND_BREAK:
            kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_DONE;
            KORA_LOG_I(kTag, "File transfer done");
            return true;
        default:
            KORA_LOG_E(kTag, "Invalid state for ACK packet: %d", int(kermit->file_transfer_state));
            return false;
    }
}

bool kermit_process_packet(kermit_t* kermit) {
    const kermit_rx_t& rx = kermit->rx;
    if ((rx.seq + 1) % 64 != kermit->seq_counter) {
        KORA_LOG_E(kTag, "Broken sequencing");
        return false;
    }
    switch (rx.type) {
        case KERMIT_PACKET_TYPE_NAK: KORA_LOG_E(kTag, "NAK received"); return false;
        case KERMIT_PACKET_TYPE_ACK: return on_ack(kermit, rx.contents);
        default: KORA_LOG_E(kTag, "Unsupported packet type: '%c' (%02xh)", rx.type, rx.type); return false;
    }
}

bool kermit_feed_byte(kermit_t* kermit, uint8_t c) {
    kermit_rx_t& rx = kermit->rx;
    switch (rx.state) {
        case KERMIT_PACKET_STATE_WAIT_MARK:
            if (c == kMark) rx.state = KERMIT_PACKET_STATE_WAIT_LEN;
            return true;
        case KERMIT_PACKET_STATE_WAIT_LEN: {
            const uint32_t len = unchar(c);
            if (len > kermit->max_packet_length) {
                KORA_LOG_E(kTag, "Invalid packet length: %u > %lu", unsigned(len), (unsigned long)kermit->max_packet_length);
                return fail_rx(kermit);
            }
            if (rx.contents.data != nullptr) {
                KORA_LOG_E(kTag, "Packet already allocated but not processed");
                return fail_rx(kermit);
            }
            if (len < kLenBeyondData) {
                KORA_LOG_E(kTag, "Invalid packet length: %u < 3", unsigned(len));
                return fail_rx(kermit);
            }
            rx.len = len - kLenBeyondData;
            rx.contents = {rx.len != 0 ? static_cast<uint8_t*>(malloc(rx.len)) : nullptr, int32_t(rx.len)};
            rx.received = 0;
            rx.sum = c;
            rx.state = KERMIT_PACKET_STATE_WAIT_SEQ;
            return true;
        }
        case KERMIT_PACKET_STATE_WAIT_SEQ:
            rx.seq = uint8_t(unchar(c));
            rx.sum += c;
            rx.state = KERMIT_PACKET_STATE_WAIT_TYPE;
            return true;
        case KERMIT_PACKET_STATE_WAIT_TYPE:
            rx.type = c;
            rx.sum += c;
            rx.state = rx.len != 0 ? KERMIT_PACKET_STATE_WAIT_CONTENTS : KERMIT_PACKET_STATE_WAIT_CHECKSUM;
            return true;
        case KERMIT_PACKET_STATE_WAIT_CONTENTS:
            if (c == kEnd) {
                rx.state = KERMIT_PACKET_STATE_ERROR;  // ended early: the next byte fails
                return true;
            }
            rx.contents.data[rx.received++] = c;
            rx.sum += c;
            if (rx.received == rx.len) rx.state = KERMIT_PACKET_STATE_WAIT_CHECKSUM;
            return true;
        case KERMIT_PACKET_STATE_WAIT_CHECKSUM:
            rx.checksum = uint8_t(unchar(c));
            rx.state = KERMIT_PACKET_STATE_WAIT_END;
            return true;
        case KERMIT_PACKET_STATE_WAIT_END: {
            if (c != kEnd) {
                KORA_LOG_E(kTag, "Invalid end of packet");
                return fail_rx(kermit);
            }
            // A damaged answer is a failed step: there is no retransmission to ask for.
            const uint8_t expected = check_of_sum(rx.sum);
            if (rx.checksum != expected) {
                KORA_LOG_E(kTag, "Invalid checksum: %u, expected %u", unsigned(rx.checksum), unsigned(expected));
                return fail_rx(kermit);
            }
            const bool ok = kermit_process_packet(kermit);
            release_received(rx);
            rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
            return ok;
        }
        case KERMIT_PACKET_STATE_ERROR:
            KORA_LOG_E(kTag, "Error state");
            KORA_LOG_E(kTag, "Invalid state: %d", int(rx.state));
            return false;
        default: KORA_LOG_E(kTag, "Invalid state: %d", int(rx.state)); return fail_rx(kermit);
    }
}

}  // namespace

uint8_t kermit_checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += data[i];
    return tochar(check_of_sum(sum));
}

kermit_t* kermit_alloc(const kermit_io_t* io, void* context) {
    kora_check(io != nullptr);
    auto* kermit = static_cast<kermit_t*>(malloc(sizeof(kermit_t)));
    kermit->io = io;
    kermit->io_context = context;
    kermit->rx.contents = {nullptr, 0};
    kermit_reset_state(kermit);
    return kermit;
}

void kermit_free(kermit_t* kermit) {
    kora_check(kermit != nullptr);
    kermit_reset_state(kermit);
    free(kermit);
}

void kermit_reset_state(kermit_t* kermit) {
    kora_check(kermit != nullptr);
    kermit->seq_counter = 0;
    kermit->max_packet_length = kermit_default_max_packet_length;
    kermit->max_ext_packet_length = kermit_default_max_ext_packet_length;
    release_received(kermit->rx);
    kermit->rx = {};
    kermit->rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_IDLE;
}

bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds) {
    kora_check(kermit != nullptr);
    kora_check(kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_IDLE);
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS;
    const uint8_t init[kInitFields] = {
        tochar(kermit->max_packet_length),
        tochar(timeout_seconds),
        tochar(0),      // no padding
        ctl(0),         // padding character
        tochar(kEnd),   // end of line
        '#',            // control prefix
        'N',            // no 8th-bit prefixing
        '1',            // block check type 1
        ' ',            // no repeat prefixing
        tochar(2),      // capability: extended-length packets
        tochar(0),      // no sliding windows
        tochar(kermit->max_ext_packet_length / 95),
        tochar(kermit->max_ext_packet_length % 95),
    };
    return send_packet(kermit, kermit_create_packet(kermit, KERMIT_PACKET_TYPE_INIT, init, sizeof init));
}

bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length) {
    kora_check(kermit != nullptr);
    kora_check(data != nullptr);
    kora_check(length != 0);
    for (size_t i = 0; i < length; ++i) {
        if (!kermit_feed_byte(kermit, data[i])) return false;
    }
    return true;
}

bool kermit_is_active(kermit_t* kermit) {
    kora_check(kermit != nullptr);
    return kermit->file_transfer_state != KERMIT_FILE_TRANSFER_STATE_DONE;
}

kermit_packet_t* kermit_create_packet(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, size_t length) {
    kora_check(kermit != nullptr);
    kora_check(length <= kermit->max_packet_length);
    kora_check(data != nullptr || length == 0);
    kermit_packet_t* packet = packet_alloc(length + kNormalOverhead);
    uint8_t* p = packet->data;
    p[0] = kMark;
    p[1] = tochar(uint32_t(length) + kLenBeyondData);
    p[2] = tochar(kermit->seq_counter);
    p[3] = type;
    if (length != 0) memcpy(p + 4, data, length);
    p[4 + length] = kermit_checksum(p + 1, 3 + length);
    p[5 + length] = kEnd;
    kermit->seq_counter = uint8_t((kermit->seq_counter + 1) % 64);
    return packet;
}

kermit_packet_t* kermit_create_ext_packet(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data,
                                          size_t length) {
    kora_check(kermit != nullptr);
    kora_check(data != nullptr);
    kora_check(length <= kermit->max_ext_packet_length);
    kermit_packet_t* packet = packet_alloc(length + kExtendedOverhead);
    uint8_t* p = packet->data;
    p[0] = kMark;
    p[1] = tochar(0);
    p[2] = tochar(kermit->seq_counter);
    p[3] = type;
    p[4] = tochar(uint32_t(length + 1) / 95);
    p[5] = tochar(uint32_t(length + 1) % 95);
    p[6] = kermit_checksum(p + 1, 5);
    memcpy(p + 7, data, length);
    p[7 + length] = kermit_checksum(p + 1, 6 + length);
    p[8 + length] = kEnd;
    kermit->seq_counter = uint8_t((kermit->seq_counter + 1) % 64);
    return packet;
}

void kermit_packet_free(kermit_packet_t* packet) {
    if (packet == nullptr) return;
    free(packet->data);
    free(packet);
}
