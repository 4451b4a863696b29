// The Kermit sender against a receiver written from the protocol (the simulated co-processor's),
// and against hand-made answers for the ways a transfer must fail.
#include "system/updater/kermit/kermit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "models/kermit_receiver.h"
#include "testing/runtime.h"

using sim::KermitReceiver;
using sim::testing::Runtime;

namespace {

struct Link {
    std::vector<uint8_t> file;
    size_t position = 0;
    std::string sent;  // everything the sender wrote
    size_t fails_at = SIZE_MAX;  // a read reaching this position fails
};
Link g_link;

int32_t read_file(void* context, uint8_t* buffer, size_t length) {
    auto* link = static_cast<Link*>(context);
    if (link->position + length > link->fails_at) return -1;
    const size_t n = std::min(length, link->file.size() - link->position);
    if (n != 0) std::memcpy(buffer, link->file.data() + link->position, n);
    link->position += n;
    return int32_t(n);
}

int32_t send_bytes(void* context, const uint8_t* buffer, size_t length) {
    static_cast<Link*>(context)->sent.append(reinterpret_cast<const char*>(buffer), length);
    return int32_t(length);
}

const char* read_error(void*) { return "card gone #3"; }

const kermit_io_t kIo = {read_file, send_bytes, read_error};

// The packets in what the sender wrote: type letters and, for each, the declared data length.
struct Packet {
    char type;
    uint32_t data_length;
};
std::vector<Packet> packets_in(const std::string& wire) {
    std::vector<Packet> packets;
    for (size_t i = 0; i < wire.size();) {
        if (wire[i] != 0x01) {
            ++i;
            continue;
        }
        const uint32_t len = KermitReceiver::unchar(uint8_t(wire[i + 1]));
        if (len == 0) {
            const uint32_t lenx = KermitReceiver::unchar(uint8_t(wire[i + 4])) * 95 + KermitReceiver::unchar(uint8_t(wire[i + 5]));
            packets.push_back({wire[i + 3], lenx - 1});
            i += 7 + lenx + 1;
        } else {
            packets.push_back({wire[i + 3], len - 3});
            i += 2 + len + 1;
        }
    }
    return packets;
}

struct Transfer {
    bool ok = false;
    std::vector<uint8_t> received;
    std::string receiver_error;
    std::vector<Packet> packets;
    std::string log;
};

// Runs a whole transfer of `file` to a receiver with `params`, byte by byte both ways.
Transfer transfer(std::vector<uint8_t> file, KermitReceiver::Params params = {}, size_t fails_at = SIZE_MAX) {
    static KermitReceiver* receiver;
    static bool ok;
    KermitReceiver r(params);
    receiver = &r;
    g_link = {std::move(file), 0, "", fails_at};
    Runtime rt;
    const auto run = rt.run([] {
        kermit_t* k = kermit_alloc(&kIo, &g_link);
        ok = kermit_start(k, 2);
        size_t fed = 0;
        while (ok && kermit_is_active(k)) {
            std::string reply;
            while (fed < g_link.sent.size()) reply += receiver->feed(uint8_t(g_link.sent[fed++]));
            if (reply.empty()) {
                ok = false;  // the receiver has nothing to say: stuck
                break;
            }
            ok = kermit_feed_serial_data(k, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
        }
        // What the sender wrote last (an error packet) reaches the receiver too.
        while (fed < g_link.sent.size()) receiver->feed(uint8_t(g_link.sent[fed++]));
        kermit_free(k);
    });
    EXPECT_EQ(run.outcome, sim::Outcome::DeadEnd) << run.message;
    return {ok, r.data(), r.error(), packets_in(g_link.sent), rt.log()};
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(gen());
    return v;
}

TEST(Kermit, SendInitOfAFreshInstanceIsTheAgreedNineteenBytesThenCheckAndEnd) {
    g_link = {};
    Runtime rt;
    rt.run([] {
        kermit_t* k = kermit_alloc(&kIo, &g_link);
        EXPECT_TRUE(kermit_start(k, 2));
        kermit_free(k);
    });
    const std::string expected_head = "\x01\x30\x20\x53\x7E\x22\x20\x40\x2D\x23\x4E\x31\x20\x22\x20\x7E\x7E";
    ASSERT_EQ(g_link.sent.size(), expected_head.size() + 2);
    EXPECT_EQ(g_link.sent.substr(0, expected_head.size()), expected_head);
    EXPECT_EQ(uint8_t(g_link.sent[17]), KermitReceiver::check1(expected_head.substr(1)));
    EXPECT_EQ(g_link.sent[18], '\r');
}

TEST(Kermit, ControlCharactersAndThePrefixAreQuotedEverythingElseTravelsAsItIs) {
    const Transfer t = transfer({0x0D, 0x7F, 0x8D, 0x23, 0xFF, 'A', 0x00, 0x9F, 0xA0});
    ASSERT_TRUE(t.ok) << t.receiver_error;
    const size_t at = g_link.sent.find("\x01 ");  // the one extended packet
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(g_link.sent.substr(at + 7, 15), std::string("#M#?#\xCD##\xFF" "A#@#\xDF\xA0", 15));
    EXPECT_EQ(t.received, (std::vector<uint8_t>{0x0D, 0x7F, 0x8D, 0x23, 0xFF, 'A', 0x00, 0x9F, 0xA0}));
}

TEST(Kermit, FilesArriveWholeInPacketsTheReceiverCanTake) {
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        KermitReceiver::Params params;
    };
    const Case cases[] = {
        {"random, default limits", random_bytes(50'000, 1), {}},
        {"all zeros: every byte quoted", std::vector<uint8_t>(20'000, 0), {}},
        {"all 0xFF", std::vector<uint8_t>(20'000, 0xFF), {}},
        // Zeros at a receiver maximum of 100: 49 bytes a packet, 98 characters and the check.
        {"zeros at a small maximum", std::vector<uint8_t>(5'000, 0), {94, 100, 5}},
        // More than 64 data packets: the sequence numbers wrap from 63 to 0.
        {"sequence wraps", random_bytes(3'000, 2), {94, 40, 5}},
    };
    for (const Case& c : cases) {
        const Transfer t = transfer(c.file, c.params);
        EXPECT_TRUE(t.ok) << c.what << ": " << t.receiver_error << "\n" << t.log;
        EXPECT_EQ(t.received, c.file) << c.what;
        ASSERT_GE(t.packets.size(), 4u);
        EXPECT_EQ(t.packets[0].type, 'S');
        EXPECT_EQ(t.packets[1].type, 'F');
        for (const Packet& p : t.packets) {
            if (p.type == 'D') EXPECT_LE(p.data_length + 1, c.params.max_ext_length) << c.what;
        }
    }
    const Transfer wrap = transfer(random_bytes(3'000, 2), {94, 40, 5});
    size_t data_packets = 0;
    for (const Packet& p : wrap.packets) data_packets += p.type == 'D';
    EXPECT_GT(data_packets, 64u);
}

// A file that cannot be read to its end is never passed off as complete: the receiver gets an
// error packet with the reason (its prefix character quoted) instead of the end of the file.
TEST(Kermit, AReadErrorEndsTheTransferWithAnErrorPacket) {
    const Transfer t = transfer(random_bytes(20'000, 3), {}, 10'000);
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.receiver_error, "the sender's error packet: card gone #3");
    EXPECT_EQ(t.received.size(), 2 * 4'511u);  // the packets before the failed read
    ASSERT_FALSE(t.packets.empty());
    EXPECT_EQ(t.packets.back().type, 'E');
    for (const Packet& p : t.packets) EXPECT_NE(p.type, 'Z');
    EXPECT_NE(t.log.find("[E][Kermit] \033[0mFile read failed: card gone #3"), std::string::npos) << t.log;
}

TEST(Kermit, AnEmptyFileIsInitNameEndOfFileAndBreak) {
    const Transfer t = transfer({});
    EXPECT_TRUE(t.ok);
    ASSERT_EQ(t.packets.size(), 4u);
    EXPECT_EQ(std::string({t.packets[0].type, t.packets[1].type, t.packets[2].type, t.packets[3].type}), "SFZB");
    EXPECT_NE(t.log.find("[I][Kermit] \033[0mEOF packet"), std::string::npos);
    EXPECT_NE(t.log.find("[I][Kermit] \033[0mFile transfer done"), std::string::npos);
}

// A transfer that sends Send-Init, then feeds the receiver's answer `answer`.
struct Answered {
    bool ok;
    std::string log;
    std::string sent_after;  // what the sender wrote in response
};
Answered answer_init_with(const std::string& answer) {
    static std::string reply;
    static bool ok;
    static size_t before;
    reply = answer;
    g_link = {{1, 2, 3}, 0, ""};
    Runtime rt;
    rt.run([] {
        kermit_t* k = kermit_alloc(&kIo, &g_link);
        kermit_start(k, 2);
        before = g_link.sent.size();
        ok = kermit_feed_serial_data(k, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
        kermit_free(k);
    });
    return {ok, rt.log(), g_link.sent.substr(before)};
}

const std::string kGoodParams = "~* @-#N1 \" ~~";

TEST(Kermit, AnswersThatEndTheTransfer) {
    struct Case {
        const char* what;
        std::string answer;
        const char* log;
    };
    const Case cases[] = {
        {"ACK of another packet", KermitReceiver::packet(5, 'Y', kGoodParams), "[E][Kermit] \033[0mBroken sequencing"},
        {"NAK", KermitReceiver::packet(0, 'N', ""), "[E][Kermit] \033[0mNAK received"},
        {"unsupported type", KermitReceiver::packet(0, 'E', "oops"), "Unsupported packet type: 'E' (45h)"},
        {"length below 3", std::string("\x01\x22") + "\x20" + "Y" + "x\r", "Invalid packet length: 2 < 3"},
        {"length above the maximum", std::string("\x01\x7F") + "\x20Y", "Invalid packet length: 95 > 94"},
        {"damaged check", [] {
             std::string p = KermitReceiver::packet(0, 'Y', kGoodParams);
             p[p.size() - 2] = char(p[p.size() - 2] ^ 1);
             return p;
         }(),
         "[E][Kermit] \033[0mInvalid checksum"},
        {"no end of line", [] {
             std::string p = KermitReceiver::packet(0, 'Y', kGoodParams);
             p.back() = 'x';
             return p;
         }(),
         "Invalid end of packet"},
        {"receiver's packets too short for the file name", KermitReceiver::packet(0, 'Y', ",* @-#N1 \" ~~"),
         "Receiver's limits too small: max len 12"},
        {"receiver's extended packets too short", KermitReceiver::packet(0, 'Y', "~* @-#N1 \"  \""),
         "Receiver's limits too small: max len 94, max ext len 2"},
        // A limit below the printable range once wrapped to a 4 GiB allocation (found by fuzzing).
        {"receiver's limits not printable", KermitReceiver::packet(0, 'Y', std::string("~* @-#N1 \" ") + '\x01' + "~"),
         "Receiver's limits invalid: 7e 01 7e"},
    };
    for (const Case& c : cases) {
        const Answered a = answer_init_with(c.answer);
        EXPECT_FALSE(a.ok) << c.what;
        EXPECT_NE(a.log.find(c.log), std::string::npos) << c.what << "\n" << a.log;
    }
}

TEST(Kermit, AShortParameterAckIsRefusedAfterTheNameGoesOut) {
    const Answered a = answer_init_with(KermitReceiver::packet(0, 'Y', kGoodParams.substr(0, 12)));
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.log.find("[E][Kermit] \033[0mInvalid ACK packet size: 12"), std::string::npos) << a.log;
    ASSERT_GE(a.sent_after.size(), 4u);
    EXPECT_EQ(a.sent_after[3], 'F');
    EXPECT_NE(a.sent_after.find("FIRMWA.RPS"), std::string::npos);
}

TEST(Kermit, MisuseIsAFatalCheck) {
    EXPECT_EQ(Runtime::crash_message([] { kermit_alloc(nullptr, nullptr); }), "kora_check failed");
    EXPECT_EQ(Runtime::crash_message([] {
                  kermit_t* k = kermit_alloc(&kIo, &g_link);
                  kermit_start(k, 2);
                  kermit_start(k, 2);  // not Idle any more
              }),
              "kora_check failed");
}

}  // namespace
