#include "models/kermit_receiver.h"

namespace sim {
namespace {
constexpr uint8_t kMark = 0x01;
constexpr uint8_t kCr = 0x0D;
constexpr char kQctl = '#';
}  // namespace

uint8_t KermitReceiver::check1(const std::string& bytes) {
    uint32_t s = 0;
    for (unsigned char c : bytes) s += c;
    s &= 0xFF;
    return tochar((s + ((s >> 6) & 3)) & 63);
}

std::string KermitReceiver::packet(uint8_t seq, char type, const std::string& data) {
    std::string body;
    body.push_back(char(tochar(uint32_t(data.size()) + 3)));
    body.push_back(char(tochar(seq)));
    body.push_back(type);
    body += data;
    std::string p(1, char(kMark));
    p += body;
    p.push_back(char(check1(body)));
    p.push_back(char(kCr));
    return p;
}

std::string KermitReceiver::fail(const std::string& why) {
    state_ = State::Failed;
    error_ = why;
    return {};
}

std::string KermitReceiver::feed(uint8_t byte) {
    if (state_ == State::Done || state_ == State::Failed) return {};
    if (!in_packet_) {
        if (byte == kMark) {
            in_packet_ = true;
            buffer_.assign(1, char(byte));
        }
        return {};
    }
    buffer_.push_back(char(byte));
    // A packet ends with its end-of-line once its announced length has arrived.
    if (buffer_.size() < 3) return {};
    const uint32_t len = unchar(uint8_t(buffer_[1]));
    size_t total;
    if (len == 0) {  // extended length: SEQ TYPE LENX1 LENX2 HCHECK, then data and check
        if (buffer_.size() < 7) return {};
        const uint32_t lenx = unchar(uint8_t(buffer_[4])) * 95 + unchar(uint8_t(buffer_[5]));
        total = 7 + lenx + 1;
    } else {
        total = 2 + len + 1;
    }
    if (buffer_.size() < total) return {};
    in_packet_ = false;
    if (uint8_t(buffer_.back()) != kCr) return fail("packet without its end of line");
    return take_packet();
}

bool KermitReceiver::decode_into(const std::string& encoded, std::vector<uint8_t>* out, std::string* why) {
    for (size_t i = 0; i < encoded.size(); ++i) {
        uint8_t c = uint8_t(encoded[i]);
        if (c == uint8_t(kQctl)) {
            if (++i == encoded.size()) {
                *why = "control prefix at the end of the data";
                return false;
            }
            c = uint8_t(encoded[i]);
            const uint8_t low7 = c & 0x7F;
            // A prefixed character is a control character in disguise unless it is the prefix.
            if ((low7 >= 0x3F && low7 <= 0x5F)) c = uint8_t(c ^ 0x40);
        }
        out->push_back(c);
    }
    return true;
}

std::string KermitReceiver::take_packet() {
    const std::string p = buffer_;
    const uint32_t len = unchar(uint8_t(p[1]));
    const uint8_t seq = uint8_t(unchar(uint8_t(p[2])));
    const char type = p[3];
    std::string data;
    if (len == 0) {
        if (check1(p.substr(1, 5)) != uint8_t(p[6])) return fail("bad header check");
        const uint32_t lenx = unchar(uint8_t(p[4])) * 95 + unchar(uint8_t(p[5]));
        if (lenx < 1) return fail("extended length without a check");
        if (lenx > params_.max_ext_length) return fail("extended packet longer than announced");
        data = p.substr(7, lenx - 1);
        if (check1(p.substr(1, 6 + data.size())) != uint8_t(p[7 + data.size()])) return fail("bad check");
    } else {
        if (len < 3) return fail("packet length below 3");
        if (len > params_.max_length) return fail("packet longer than announced");
        data = p.substr(4, len - 3);
        if (check1(p.substr(1, len)) != uint8_t(p[1 + len])) return fail("bad check");
    }
    if (seq != expected_seq_) return fail("sequence " + std::to_string(seq) + " where " + std::to_string(expected_seq_) +
                                          " was due");
    packets_++;
    // The sender gives up: its error packet's text says why.
    if (type == 'E') {
        std::vector<uint8_t> text;
        std::string why;
        if (!decode_into(data, &text, &why)) return fail(why);
        return fail("the sender's error packet: " + std::string(text.begin(), text.end()));
    }
    const uint8_t answer_seq = seq;
    expected_seq_ = uint8_t((expected_seq_ + 1) % 64);
    switch (state_) {
        case State::WaitInit: {
            if (type != 'S') return fail(std::string("expected Send-Init, got '") + type + "'");
            sender_params_ = data;
            state_ = State::WaitFile;
            std::string ours;
            ours.push_back(char(tochar(params_.max_length)));
            ours.push_back(char(tochar(params_.timeout)));
            ours += " @-#N1 \" ";  // no padding, pad char, CR, '#', no 8th-bit quoting, check 1, no repeats, long packets, no windows
            ours.push_back(char(tochar(params_.max_ext_length / 95)));
            ours.push_back(char(tochar(params_.max_ext_length % 95)));
            return packet(answer_seq, 'Y', ours);
        }
        case State::WaitFile:
            if (type != 'F') return fail(std::string("expected the file name, got '") + type + "'");
            file_name_ = data;
            state_ = State::WaitData;
            return packet(answer_seq, 'Y', "");
        case State::WaitData: {
            if (type == 'D') {
                const uint32_t index = data_packets_++;
                if (nak_data_packet && nak_data_packet(index)) {
                    state_ = State::Failed;
                    error_ = "refused data packet " + std::to_string(index);
                    return packet(answer_seq, 'N', "");
                }
                std::string why;
                if (!decode_into(data, &data_, &why)) return fail(why);
                return packet(answer_seq, 'Y', "");
            }
            if (type == 'Z') return packet(answer_seq, 'Y', "");
            if (type == 'B') {
                state_ = State::Done;
                return packet(answer_seq, 'Y', "");
            }
            return fail(std::string("unexpected packet '") + type + "'");
        }
        default: return {};
    }
}

}  // namespace sim
