// What a USB PD source sends the sink: each received message through the sink's parsing path
// (header, acknowledgement rule, capability parsing, request selection and encoding), with the
// invariants the sink relies on checked after every message.
#include <stdlib.h>
#include <string.h>

#include "services/power/power_usb_pd_msg.h"

namespace {
void require(bool condition) {
    if (!condition) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Messages as the receive DMA leaves them: a length byte, then up to 32 bytes.
    PowerUsbPdCapability caps;
    memset(&caps, 0, sizeof caps);
    uint8_t revision = pd_revision_3_0;
    while (size > 0) {
        const size_t length = data[0] % 33;
        ++data;
        --size;
        uint8_t message[32] = {};
        const size_t n = length < size ? length : size;
        memcpy(message, data, n);
        data += n;
        size -= n;
        const PdHeaderSop0 header = pd_msg_header(message);
        (void)pd_is_ack_required(header, &revision);
        require(revision <= 3);
        require(pd_msg_size(header) <= pd_max_message_size);
        if (header.nb_objects == 0 || header.extended || header.msg_type != PdDataSourceCapabilities) continue;
        uint32_t objects[pd_max_objects];
        for (uint8_t i = 0; i < header.nb_objects; ++i) objects[i] = pd_msg_object(message, i);
        pd_msg_parse_capabilities(&caps, objects, uint8_t(header.nb_objects));
        require(caps.cap_number <= header.nb_objects);
        uint8_t last_id = 0;
        for (uint8_t i = 0; i < caps.cap_number; ++i) {
            const PowerUsbPdCapabilityEntry& e = caps.cap[i];
            require(e.pdo_id > last_id && e.pdo_id <= header.nb_objects);
            require(e.current_max <= pd_current_ceiling_ma);
            require(e.is_fixed ? e.voltage_min == e.voltage_max : true);
            last_id = e.pdo_id;
        }
        // The requests the sink makes: 5 V, 9 V, and one the input names.
        const uint32_t asked[3][2] = {{5000, 0}, {9000, 0}, {uint32_t(message[2] | message[3] << 8) * 10u, message[4] * 20u}};
        for (const auto& ask : asked) {
            const int index = pd_select_capability(&caps, ask[0], ask[1]);
            require(index >= -1 && index < int(caps.cap_number));
            if (index < 0) continue;
            const PowerUsbPdCapabilityEntry& e = caps.cap[index];
            const uint32_t current = ask[1] == 0 ? e.current_max : ask[1];
            require(current <= e.current_max);
            require(ask[0] >= e.voltage_min && ask[0] <= e.voltage_max);
            const uint32_t rdo = e.is_fixed ? pd_request_fixed(e.pdo_id, current).raw : pd_request_pps(e.pdo_id, ask[0], current).raw;
            require((rdo >> 28) == e.pdo_id);
        }
    }
    return 0;
}
