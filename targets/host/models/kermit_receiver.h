// A Kermit file receiver, written for the simulated co-processor and the tests from the protocol
// alone: it parses and checks every packet (normal and extended length, type-1 checks, '#'
// control prefixing), answers Send-Init with its 13 parameters, acknowledges each packet and
// keeps the file it received.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class KermitReceiver {
public:
    enum class State { WaitInit, WaitFile, WaitData, Done, Failed };

    struct Params {
        uint32_t max_length = 94;       // MAXL
        uint32_t max_ext_length = 9024;  // MAXLX1 * 95 + MAXLX2 (data and check)
        uint8_t timeout = 10;
    };

    KermitReceiver() : KermitReceiver(Params{}) {}
    explicit KermitReceiver(Params params) : params_(params) {}

    // Takes one byte from the sender; returns what the receiver sends back (empty while a
    // packet is incomplete).
    std::string feed(uint8_t byte);

    State state() const { return state_; }
    const std::string& file_name() const { return file_name_; }
    const std::vector<uint8_t>& data() const { return data_; }
    const std::string& error() const { return error_; }
    // Packets taken whole (check and sequence right), by type.
    uint32_t packets() const { return packets_; }
    uint32_t data_packets() const { return data_packets_; }
    // What the sender announced in Send-Init.
    const std::string& sender_params() const { return sender_params_; }

    // Fault hook: answer the n-th data packet (0-based) with a NAK instead of an ACK.
    std::function<bool(uint32_t data_packet)> nak_data_packet;

    // Encoding helpers shared with the tests.
    static uint8_t tochar(uint32_t x) { return uint8_t(x + 32); }
    static uint32_t unchar(uint8_t c) { return uint32_t(c) - 32; }
    static uint8_t check1(const std::string& bytes);
    // A normal-length packet as a receiver sends it.
    static std::string packet(uint8_t seq, char type, const std::string& data);

private:
    std::string take_packet();
    std::string fail(const std::string& why);
    bool decode_into(const std::string& encoded, std::vector<uint8_t>* out, std::string* why);

    Params params_;
    State state_ = State::WaitInit;
    std::string buffer_;  // bytes of the packet being received, from its mark on
    bool in_packet_ = false;
    uint8_t expected_seq_ = 0;
    std::string file_name_;
    std::vector<uint8_t> data_;
    std::string error_;
    std::string sender_params_;
    uint32_t packets_ = 0;
    uint32_t data_packets_ = 0;
};

}  // namespace sim
