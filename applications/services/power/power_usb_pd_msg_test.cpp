// USB PD message encodings, capability parsing and request selection against hand-built
// messages (values worked out from the PD field layouts, not from this code).
#include "services/power/power_usb_pd_msg.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Source PDOs built by hand.
constexpr uint32_t fixed_pdo(uint32_t mv, uint32_t ma) { return (mv / 50) << 10 | (ma / 10); }
constexpr uint32_t pps_pdo(uint32_t min_mv, uint32_t max_mv, uint32_t ma) {
    return 3u << 30 | (max_mv / 100) << 17 | (min_mv / 100) << 8 | (ma / 50);
}
constexpr uint32_t variable_pdo(uint32_t min_mv, uint32_t max_mv, uint32_t ma) {
    return 2u << 30 | (max_mv / 50) << 20 | (min_mv / 50) << 10 | (ma / 10);
}

PowerUsbPdCapability parse(const std::vector<uint32_t>& pdos) {
    PowerUsbPdCapability caps{};
    pd_msg_parse_capabilities(&caps, pdos.data(), uint8_t(pdos.size()));
    return caps;
}

TEST(UsbPdMessages, HeadersOnTheWire) {
    // Sink/UFP, PD 3.0, MessageID 5, one object, Request (2): 0b0_001_101_0_10_0_00010.
    uint8_t buffer[pd_max_message_size];
    const uint32_t rdo = 0x1304B12C;
    EXPECT_EQ(pd_msg_build(buffer, pd_sink_header(PdDataRequest, pd_revision_3_0, 5, 1), &rdo), 6u);
    EXPECT_EQ(buffer[0], 0x82);
    EXPECT_EQ(buffer[1], 0x1A);
    EXPECT_EQ(pd_msg_object(buffer, 0), rdo);
    // A Source/DFP Source_Capabilities with 3 objects, PD 2.0, MessageID 2: 0x3000|0x400|0x100|0x40|0x20|1.
    const uint8_t caps[2] = {0x61, 0x35};
    const PdHeaderSop0 h = pd_msg_header(caps);
    EXPECT_EQ(h.msg_type, PdDataSourceCapabilities);
    EXPECT_EQ(h.power_role, 1);
    EXPECT_EQ(h.data_role, 1);
    EXPECT_EQ(h.revision, pd_revision_2_0);
    EXPECT_EQ(h.msg_id, 2);
    EXPECT_EQ(h.nb_objects, 3);
    EXPECT_EQ(pd_msg_size(h), 14u);
}

TEST(UsbPdMessages, OnlySourceDfpMessagesOfKnownTypesAreAcknowledged) {
    struct Case {
        uint16_t header;
        bool ack;
        uint8_t revision_after;  // 9 when the revision must stay untouched
    };
    const Case cases[] = {
        {0x01A3, true, 2},    // Accept, Source/DFP, PD 3.0
        {0x0166, true, 1},    // PS_RDY, PD 2.0: the revision follows the source
        {0x01A1, false, 2},   // GoodCRC is never acknowledged
        {0x01A0, false, 2},   // control type 0 (reserved)
        {0x01B8, true, 2},    // control type 24, the last acknowledged
        {0x01B9, false, 2},   // control type 25
        {0x00A3, false, 9},   // power role Sink
        {0x0183, false, 9},   // data role UFP
        {0x11A1, true, 2},    // Source_Capabilities with one object
        {0x11AC, true, 2},    // data type 12
        {0x11AD, false, 2},   // data type 13
        {0x11AF, true, 2},    // Vendor_Defined (15)
    };
    for (const Case& c : cases) {
        uint8_t revision = 9;
        PdHeaderSop0 h;
        h.raw = c.header;
        EXPECT_EQ(pd_is_ack_required(h, &revision), c.ack) << std::hex << c.header;
        EXPECT_EQ(revision, c.revision_after) << std::hex << c.header;
    }
}

TEST(UsbPdMessages, CapabilitiesKeepTheSourcesPositionsAndTheCeiling) {
    const PowerUsbPdCapability mixed = parse({fixed_pdo(5000, 3000), fixed_pdo(9000, 2000), pps_pdo(3300, 11000, 3000)});
    ASSERT_EQ(mixed.cap_number, 3);
    EXPECT_TRUE(mixed.cap[0].is_fixed);
    EXPECT_EQ(mixed.cap[0].voltage_min, 5000u);
    EXPECT_EQ(mixed.cap[0].voltage_max, 5000u);
    EXPECT_EQ(mixed.cap[1].current_max, 2000u);
    EXPECT_FALSE(mixed.cap[2].is_fixed);
    EXPECT_EQ(mixed.cap[2].voltage_min, 3300u);
    EXPECT_EQ(mixed.cap[2].voltage_max, 11000u);
    EXPECT_EQ(mixed.cap[2].current_max, 3000u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(mixed.cap[i].pdo_id, i + 1);

    // 5 A advertised, 3 A stored; a variable supply third is skipped, later entries keep
    // their source positions; a battery supply and a non-PPS augmented PDO likewise.
    const PowerUsbPdCapability odd = parse({fixed_pdo(5000, 5000), fixed_pdo(9000, 3000), variable_pdo(5000, 12000, 2000),
                                            1u << 30 | 0x12345, fixed_pdo(15000, 3000), 3u << 30 | 1u << 28 | 0xFF,
                                            pps_pdo(5000, 21000, 5000)});
    ASSERT_EQ(odd.cap_number, 4);
    EXPECT_EQ(odd.cap[0].current_max, 3000u);
    EXPECT_EQ(odd.cap[1].pdo_id, 2);
    EXPECT_EQ(odd.cap[2].pdo_id, 5);
    EXPECT_EQ(odd.cap[2].voltage_max, 15000u);
    EXPECT_EQ(odd.cap[3].pdo_id, 7);
    EXPECT_EQ(odd.cap[3].current_max, 3000u);

    PowerUsbPdCapability empty{};
    empty.cap_number = 5;
    EXPECT_FALSE(pd_msg_parse_capabilities(&empty, nullptr, 0));
    EXPECT_EQ(empty.cap_number, 0);
}

TEST(UsbPdMessages, RequestSelectionPrefersTheLastFixedThenTheLastProgrammable) {
    const PowerUsbPdCapability caps = parse({fixed_pdo(5000, 3000), fixed_pdo(9000, 2000), pps_pdo(3300, 11000, 3000),
                                             fixed_pdo(9000, 1500), pps_pdo(3300, 5900, 3000)});
    struct Case {
        uint32_t mv, ma;
        int index;
    };
    const Case cases[] = {
        {5000, 0, 0},      // the only fixed 5 V
        {9000, 0, 3},      // two fixed 9 V: the last
        {9000, 1800, 1},   // the last one with enough current
        {9000, 2500, 2},   // no fixed 9 V with 2.5 A: the programmable range holds it
        {7000, 1000, 2},   // 7 V only in the 3.3-11 V range
        {5000, 3001, -1},  // more than any supply's 3 A
        {4000, 0, 4},      // both ranges hold 4 V: the last
        {20000, 0, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(pd_select_capability(&caps, c.mv, c.ma), c.index) << c.mv << " " << c.ma;
}

TEST(UsbPdMessages, RequestAndSinkObjects) {
    // Fixed request for position 2 at 2 A: current 200 in both fields, no suspend, USB data.
    EXPECT_EQ(pd_request_fixed(2, 2000).raw, 2u << 28 | 1u << 25 | 1u << 24 | 200u << 10 | 200u);
    // PPS request for position 3 at 9 V 1 A: 9000 / 20 = 450 in bits 9-20, 1000 / 50 = 20.
    EXPECT_EQ(pd_request_pps(3, 9000, 1000).raw, 3u << 28 | 1u << 25 | 1u << 24 | 450u << 9 | 20u);
    // Sink capabilities: fixed 5 V 3 A and 9 V 3 A with USB data.
    PdSinkPowerDataObject five, nine;
    five.raw = pd_sink_caps[0];
    nine.raw = pd_sink_caps[1];
    EXPECT_EQ(five.voltage * 50, 5000u);
    EXPECT_EQ(five.current * 10, 3000u);
    EXPECT_EQ(nine.voltage * 50, 9000u);
    EXPECT_EQ(nine.current * 10, 3000u);
    EXPECT_EQ(five.usb_data_support, 1u);
    EXPECT_EQ(five.type, 0u);
}

}  // namespace
