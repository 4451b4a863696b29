#include "power_usb_pd_msg.h"

#include <string.h>

PdHeaderSop0 pd_msg_header(const uint8_t* data) {
    PdHeaderSop0 header;
    header.raw = uint16_t(data[0] | data[1] << 8);
    return header;
}

uint32_t pd_msg_object(const uint8_t* data, uint8_t index) {
    const uint8_t* at = data + 2 + 4 * index;
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

bool pd_is_ack_required(PdHeaderSop0 header, uint8_t* src_rev_id) {
    if (header.power_role != 1 || header.data_role != 1) return false;
    if (header.nb_objects == 0) {
        *src_rev_id = header.revision;
        return header.msg_type >= 2 && header.msg_type <= 24;
    }
    *src_rev_id = header.revision;
    return (header.msg_type >= 1 && header.msg_type <= 12) || header.msg_type == 15;
}

PdHeaderSop0 pd_sink_header(uint8_t msg_type, uint8_t revision, uint8_t msg_id, uint8_t nb_objects) {
    PdHeaderSop0 header;
    header.raw = 0;
    header.msg_type = msg_type & 0x1F;
    header.data_role = 0;
    header.power_role = 0;
    header.revision = revision & 3;
    header.msg_id = msg_id & 7;
    header.nb_objects = nb_objects & 7;
    return header;
}

size_t pd_msg_build(uint8_t* buffer, PdHeaderSop0 header, const uint32_t* objects) {
    buffer[0] = uint8_t(header.raw);
    buffer[1] = uint8_t(header.raw >> 8);
    for (uint8_t i = 0; i < header.nb_objects; ++i) {
        for (int b = 0; b < 4; ++b) buffer[2 + 4 * i + b] = uint8_t(objects[i] >> (8 * b));
    }
    return pd_msg_size(header);
}

bool pd_msg_parse_capabilities(PowerUsbPdCapability* caps, const uint32_t* objects, uint8_t count) {
    uint8_t stored = 0;
    for (uint8_t i = 0; i < count && i < pd_max_objects; ++i) {
        PdPowerDataObject pdo;
        pdo.raw = objects[i];
        PowerUsbPdCapabilityEntry entry;
        memset(&entry, 0, sizeof entry);
        if (pdo.type == 0) {
            entry.is_fixed = true;
            entry.voltage_min = entry.voltage_max = uint32_t(pdo.fixed.voltage) * 50;
            entry.current_max = uint32_t(pdo.fixed.current_max) * 10;
        } else if (pdo.type == 3 && pdo.pps.apdo_type == 0) {
            entry.is_fixed = false;
            entry.voltage_min = uint32_t(pdo.pps.voltage_min) * 100;
            entry.voltage_max = uint32_t(pdo.pps.voltage_max) * 100;
            entry.current_max = uint32_t(pdo.pps.current_max) * 50;
        } else {
            continue;
        }
        if (entry.current_max > pd_current_ceiling_ma) entry.current_max = pd_current_ceiling_ma;
        entry.pdo_id = uint8_t(i + 1);
        caps->cap[stored++] = entry;
    }
    caps->cap_number = stored;
    return count > 0;
}

int pd_select_capability(const PowerUsbPdCapability* caps, uint32_t voltage_mv, uint32_t current_ma) {
    int chosen = -1;
    for (int i = 0; i < caps->cap_number; ++i) {
        const PowerUsbPdCapabilityEntry& e = caps->cap[i];
        if (e.is_fixed && e.voltage_max == voltage_mv && e.current_max >= current_ma) chosen = i;
    }
    if (chosen >= 0) return chosen;
    for (int i = 0; i < caps->cap_number; ++i) {
        const PowerUsbPdCapabilityEntry& e = caps->cap[i];
        if (!e.is_fixed && e.voltage_min <= voltage_mv && voltage_mv <= e.voltage_max && e.current_max >= current_ma) {
            chosen = i;
        }
    }
    return chosen;
}

PdRequestFixed pd_request_fixed(uint8_t pdo_id, uint32_t current_ma) {
    PdRequestFixed rdo;
    rdo.raw = 0;
    rdo.pdo_id = pdo_id & 0xF;
    rdo.current_max = (current_ma / 10) & 0x3FF;
    rdo.current_target = (current_ma / 10) & 0x3FF;
    rdo.no_usb_suspend = 1;
    rdo.usb_data_support = 1;
    return rdo;
}

PdRequestPPS pd_request_pps(uint8_t pdo_id, uint32_t voltage_mv, uint32_t current_ma) {
    PdRequestPPS rdo;
    rdo.raw = 0;
    rdo.pdo_id = pdo_id & 0xF;
    rdo.voltage = (voltage_mv / 20) & 0xFFF;
    rdo.current = (current_ma / 50) & 0x7F;
    rdo.no_usb_suspend = 1;
    rdo.usb_data_support = 1;
    return rdo;
}
