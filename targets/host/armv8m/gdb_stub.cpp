#include "armv8m/gdb_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace armv8m {

namespace {

// The register numbers of the target description below, in the order of the g packet.
constexpr unsigned kPc = 15, kXpsr = 16, kD0 = 17, kFpscr = 33, kMsp = 34, kPsp = 35, kRegisters = 36;
constexpr size_t kRegisterBytes = 17 * 4 + 16 * 8 + 3 * 4;

// gdb's own signal numbers (the remote protocol's, not the host's).
constexpr int kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigFpe = 8, kSigBus = 10, kSigSegv = 11;

// The M-profile core registers, the FP unit as gdb knows it (s0-s31 are its halves of d0-d15)
// and the two stack pointers, so that gdb can unwind through an exception frame.
std::string target_xml() {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
        "<architecture>arm</architecture>\n<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (int i = 0; i < 13; ++i)
        xml += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) + "\"/>\n";
    xml += "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"13\"/>\n"
           "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
           "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"15\"/>\n"
           "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n</feature>\n"
           "<feature name=\"org.gnu.gdb.arm.vfp\">\n";
    for (int i = 0; i < 16; ++i)
        xml += "<reg name=\"d" + std::to_string(i) + "\" bitsize=\"64\" type=\"ieee_double\" regnum=\"" +
               std::to_string(kD0 + unsigned(i)) + "\"/>\n";
    xml += "<reg name=\"fpscr\" bitsize=\"32\" type=\"int\" group=\"float\" regnum=\"33\"/>\n</feature>\n"
           "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
           "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"34\"/>\n"
           "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"35\"/>\n</feature>\n</target>\n";
    return xml;
}

int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A whole field of hex digits, at most 16 of them.
bool parse_hex(std::string_view text, uint64_t& value) {
    if (text.empty() || text.size() > 16) return false;
    value = 0;
    for (char c : text) {
        int d = hex_digit(c);
        if (d < 0) return false;
        value = value << 4 | uint64_t(d);
    }
    return true;
}

bool parse_address(std::string_view text, uint32_t& address) {
    uint64_t v;
    if (!parse_hex(text, v) || v > 0xFFFFFFFFu) return false;
    address = uint32_t(v);
    return true;
}

// "ADDR,LENGTH" with the range inside the 32-bit address space.
bool parse_range(std::string_view text, uint32_t& address, uint32_t& length) {
    size_t comma = text.find(',');
    uint64_t n;
    if (comma == std::string_view::npos || !parse_address(text.substr(0, comma), address) ||
        !parse_hex(text.substr(comma + 1), n) || n > 0x100000000ull - address)
        return false;
    length = uint32_t(n);
    return true;
}

void append_hex(std::string& out, uint64_t value, unsigned bytes) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < bytes; ++i) {  // target byte order: little-endian
        uint8_t b = uint8_t(value >> (8 * i));
        out += digits[b >> 4];
        out += digits[b & 15];
    }
}

// Little-endian bytes from exactly 2*bytes hex digits.
bool decode_hex(std::string_view text, unsigned bytes, uint64_t& value) {
    if (text.size() != 2 * size_t(bytes)) return false;
    value = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        value |= uint64_t(hi << 4 | lo) << (8 * i);
    }
    return true;
}

std::string signal_reply(int signal) {
    char text[8];
    std::snprintf(text, sizeof text, "S%02x", signal & 0xFF);
    return text;
}

// The widest access the address and the bytes left allow, so that peripheral registers are read
// as the words they are.
unsigned access_size(uint32_t address, uint32_t left) {
    if (address % 4 == 0 && left >= 4) return 4;
    if (address % 2 == 0 && left >= 2) return 2;
    return 1;
}

}  // namespace

GdbStub::GdbStub(Core& core, BoardStop board) : core_(core), board_(std::move(board)) {}

GdbStub::~GdbStub() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

int GdbStub::listen(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from another machine
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    listen_fd_ = fd;
    return ntohs(address.sin_port);
}

GdbStub::End GdbStub::serve_one() {
    int fd;
    do fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return End::Disconnected;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    End end = serve(fd);
    ::close(fd);
    return end;
}

int GdbStub::signal_for_fault(uint32_t raised, int exception) {
    if (raised & (1u << 25)) return kSigFpe;   // DIVBYZERO
    if (raised & (1u << 24)) return kSigBus;   // UNALIGNED
    if (raised & 0x000F0000u) return kSigIll;  // UNDEFINSTR, INVSTATE, INVPC, NOCP
    if (raised & 0x0010FFFFu) return kSigSegv; // MemManage, BusFault, STKOF
    return exception == kUsageFault ? kSigIll : kSigSegv;
}

// ---- the byte stream ----

int GdbStub::read_byte() {
    if (input_at_ == input_.size()) {
        input_.clear();
        input_at_ = 0;
        char buffer[4096];
        ssize_t got;
        do got = ::recv(fd_, buffer, sizeof buffer, 0);
        while (got < 0 && errno == EINTR);
        if (got <= 0) return -1;
        input_.assign(buffer, size_t(got));
    }
    return uint8_t(input_[input_at_++]);
}

bool GdbStub::interrupted() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
        char buffer[4096];
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) {
            lost_ = true;
            return true;
        }
        if (got > 0) input_.append(buffer, size_t(got));
    }
    size_t at = input_.find('\x03', input_at_);
    if (at == std::string::npos) return false;
    input_.erase(at, 1);
    return true;
}

void GdbStub::send_raw(std::string_view bytes) {
    while (!bytes.empty() && !lost_) {
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            lost_ = true;
            break;
        }
        bytes.remove_prefix(size_t(sent));
    }
}

void GdbStub::send_packet(std::string_view data) {
    uint8_t sum = 0;
    std::string packet = "$";
    for (char c : data) {
        if (c == '$' || c == '#' || c == '}' || c == '*') {  // escaped as the protocol's binary data
            packet += '}';
            sum += uint8_t('}');
            c = char(c ^ 0x20);
        }
        packet += c;
        sum += uint8_t(c);
    }
    packet += '#';
    append_hex(packet, sum, 1);
    last_reply_ = packet;
    send_raw(packet);
}

bool GdbStub::read_packet(std::string& packet) {
    for (;;) {
        int b = read_byte();
        if (b < 0) return false;
        if (b == '-' && ack_ && !last_reply_.empty()) send_raw(last_reply_);
        if (b != '$') continue;  // acks, a stray interrupt, noise
        packet.clear();
        uint8_t sum = 0;
        bool overflow = false;
        while ((b = read_byte()) != '#') {
            if (b < 0) return false;
            if (b == '$') {  // a new start: what came before was a broken packet
                packet.clear();
                sum = 0;
                overflow = false;
                continue;
            }
            sum += uint8_t(b);
            if (packet.size() < kMaxPacket) packet += char(b);
            else overflow = true;
        }
        int hi = read_byte(), lo = read_byte();
        if (hi < 0 || lo < 0) return false;
        if (hex_digit(hi) < 0 || hex_digit(lo) < 0 || (hex_digit(hi) << 4 | hex_digit(lo)) != sum) {
            if (ack_) send_raw("-");
            continue;
        }
        if (ack_) send_raw("+");
        if (!overflow) return true;
        send_packet("E02");
    }
}

// ---- registers ----

bool GdbStub::register_value(unsigned number, uint64_t& value, unsigned& bytes) const {
    bool on_psp = (core_.control & 2) && !core_.handler_mode();
    bytes = 4;
    if (number < 16) value = core_.r[number];
    else if (number == kXpsr) value = core_.xpsr();
    else if (number >= kD0 && number < kD0 + 16) {
        unsigned i = 2 * (number - kD0);
        value = uint64_t(core_.s[i]) | uint64_t(core_.s[i + 1]) << 32;
        bytes = 8;
    } else if (number == kFpscr) value = core_.fpscr;
    else if (number == kMsp) value = on_psp ? core_.msp : core_.r[13];
    else if (number == kPsp) value = on_psp ? core_.r[13] : core_.psp;
    else return false;
    return true;
}

bool GdbStub::write_register(unsigned number, uint64_t value) {
    bool on_psp = (core_.control & 2) && !core_.handler_mode();
    uint32_t word = uint32_t(value);
    if (number == kPc) core_.r[15] = word & ~1u;
    else if (number == 13) core_.r[13] = word & ~3u;
    else if (number < 16) core_.r[number] = word;
    else if (number == kXpsr) {
        // The flags and the IT state; the exception number stays the core's.
        core_.set_apsr(word);
        core_.itstate = ((word >> 25) & 3) | (((word >> 10) & 0x3F) << 2);
    } else if (number >= kD0 && number < kD0 + 16) {
        unsigned i = 2 * (number - kD0);
        core_.s[i] = uint32_t(value);
        core_.s[i + 1] = uint32_t(value >> 32);
    } else if (number == kFpscr) core_.fpscr = word;
    else if (number == kMsp) (on_psp ? core_.msp : core_.r[13]) = word & ~3u;
    else if (number == kPsp) (on_psp ? core_.r[13] : core_.psp) = word & ~3u;
    else return false;
    return true;
}

std::string GdbStub::read_registers() const {
    std::string out;
    for (unsigned n = 0; n < kRegisters; ++n) {
        uint64_t value;
        unsigned bytes;
        register_value(n, value, bytes);
        append_hex(out, value, bytes);
    }
    return out;
}

// ---- memory ----

std::string GdbStub::read_memory(std::string_view args) {
    uint32_t address, length;
    if (!parse_range(args, address, length) || length > kMaxMemory) return "E02";
    std::string out;
    for (uint32_t done = 0; done < length;) {
        unsigned size = access_size(address + done, length - done);
        uint32_t value;
        if (!core_.debug_read(address + done, size, value)) return "E01";
        append_hex(out, value, size);
        done += size;
    }
    return out;
}

std::string GdbStub::write_memory(std::string_view args) {
    size_t colon = args.find(':');
    uint32_t address, length;
    if (colon == std::string_view::npos || !parse_range(args.substr(0, colon), address, length) ||
        length > kMaxMemory || args.size() - colon - 1 != 2 * size_t(length))
        return "E02";
    std::string_view data = args.substr(colon + 1);
    for (char c : data)
        if (hex_digit(c) < 0) return "E02";  // nothing is written from a packet that is bad anywhere
    for (uint32_t done = 0; done < length;) {
        unsigned size = access_size(address + done, length - done);
        uint64_t value;
        decode_hex(data.substr(2 * done, 2 * size), size, value);
        if (!core_.debug_write(address + done, size, uint32_t(value))) return "E01";
        done += size;
    }
    return "OK";
}

// ---- breakpoints ----

std::string GdbStub::breakpoint(std::string_view packet) {
    bool insert = packet[0] == 'Z';
    if (packet.size() < 2 || (packet[1] != '0' && packet[1] != '1')) return "";  // no watchpoints
    std::set<uint32_t>& set = packet[1] == '0' ? software_ : hardware_;
    size_t limit = packet[1] == '0' ? kSoftwareBreakpoints : kHardwareBreakpoints;
    if (packet.size() < 3 || packet[2] != ',') return "E02";
    std::string_view args = packet.substr(3);
    size_t comma = args.find(',');
    uint32_t address;
    uint64_t kind;
    if (comma == std::string_view::npos || !parse_address(args.substr(0, comma), address) ||
        !parse_hex(args.substr(comma + 1), kind) || kind < 2 || kind > 4 || (address & 1))
        return "E02";
    if (!insert) {
        set.erase(address);
        return "OK";
    }
    if (!set.count(address) && set.size() >= limit) return "E03";
    set.insert(address);
    return "OK";
}

std::string GdbStub::features(std::string_view args) const {
    size_t colon = args.find(':');
    if (colon == std::string_view::npos || args.substr(0, colon) != "target.xml") return "E00";
    uint32_t offset, length;
    if (!parse_range(args.substr(colon + 1), offset, length)) return "E02";
    static const std::string xml = target_xml();
    if (offset > xml.size()) return "E02";
    std::string chunk = xml.substr(offset, std::min<size_t>(length, kMaxPacket / 2));
    return (offset + chunk.size() < xml.size() ? "m" : "l") + chunk;
}

// ---- running ----

std::string GdbStub::resume(bool step, int signal, std::optional<End>& end) {
    int fault = pending_fault_;
    pending_fault_ = 0;
    // A fault is taken when gdb passes its signal on; without one the instruction runs again.
    bool check_breakpoint = false;
    if (fault && signal) {
        core_.take_exception(fault);
        check_breakpoint = true;
        if (step) return signal_reply(kSigTrap);
    }
    auto board = [&](Stop stop, std::string& reply) {
        Outcome outcome = board_(stop);
        if (outcome.verdict == Verdict::Exit) {
            exit_status_ = outcome.exit_status;
            end = End::Exited;
            char text[8];
            std::snprintf(text, sizeof text, "W%02x", outcome.exit_status & 0xFF);
            reply = text;
            return true;
        }
        if (outcome.verdict == Verdict::Halt) {
            reply = signal_reply(kSigTrap);
            return true;
        }
        return false;
    };
    std::string reply;
    for (uint64_t count = 1;; ++count) {
        uint32_t pc = core_.r[15];
        if (check_breakpoint && (software_.count(pc) || hardware_.count(pc))) return signal_reply(kSigTrap);
        check_breakpoint = true;  // the instruction it resumes at runs: it is where the last stop was
        uint32_t cfsr_before = core_.cfsr;
        bool locked_before = !core_.lockup_reason.empty();
        Stop stop = core_.step();
        switch (stop) {
        case Stop::None:
            break;
        case Stop::Fault:
            pending_fault_ = core_.fault_raised;
            return signal_reply(signal_for_fault(core_.cfsr & ~cfsr_before, core_.fault_raised));
        case Stop::Lockup:
            if (!locked_before) lockup_signal_ = signal_for_fault(core_.cfsr & ~cfsr_before, kHardFault);
            return signal_reply(lockup_signal_);
        default:
            if (board(stop, reply)) return reply;
            break;
        }
        if (step) return signal_reply(kSigTrap);
        if (count % 4096 == 0) {
            if (board(Stop::StepLimit, reply)) return reply;
            if (interrupted()) {
                if (lost_) {
                    end = End::Disconnected;
                    return "";
                }
                return signal_reply(kSigInt);
            }
        }
    }
}

// ---- packets ----

std::string GdbStub::handle(const std::string& packet, std::optional<End>& end) {
    std::string_view p = packet;
    if (p.empty()) return "";
    std::string_view args = p.substr(1);
    // A resume: c/s [addr], C/S sig[;addr], vCont;ACTION[:thread][;...] (one thread: the first
    // action is the one for it).
    auto run = [&](char action, std::string_view rest) -> std::string {
        bool step = action == 's' || action == 'S';
        uint64_t signal = 0;
        if (action == 'C' || action == 'S') {
            size_t semi = rest.find(';');
            if (!parse_hex(rest.substr(0, semi), signal) || signal > 0xFF) return "E02";
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        }
        if (!rest.empty()) {
            uint32_t address;
            if (!parse_address(rest, address)) return "E02";
            core_.r[15] = address & ~1u;
        }
        stop_reply_ = resume(step, int(signal), end);
        return stop_reply_;
    };
    switch (p[0]) {
    case '?':
        return stop_reply_;
    case 'g':
        return read_registers();
    case 'G': {
        if (args.size() != 2 * kRegisterBytes) return "E02";
        uint64_t values[kRegisters];
        size_t at = 0;
        for (unsigned n = 0; n < kRegisters; ++n) {
            uint64_t ignored;
            unsigned bytes;
            register_value(n, ignored, bytes);
            if (!decode_hex(args.substr(at, 2 * bytes), bytes, values[n])) return "E02";
            at += 2 * bytes;
        }
        for (unsigned n = 0; n < kRegisters; ++n) write_register(n, values[n]);
        return "OK";
    }
    case 'p': {
        uint64_t number, value;
        unsigned bytes;
        if (!parse_hex(args, number) || number >= kRegisters) return "E02";
        register_value(unsigned(number), value, bytes);
        std::string out;
        append_hex(out, value, bytes);
        return out;
    }
    case 'P': {
        size_t equals = args.find('=');
        uint64_t number, value, ignored;
        unsigned bytes;
        if (equals == std::string_view::npos || !parse_hex(args.substr(0, equals), number) || number >= kRegisters)
            return "E02";
        register_value(unsigned(number), ignored, bytes);
        if (!decode_hex(args.substr(equals + 1), bytes, value)) return "E02";
        write_register(unsigned(number), value);
        return "OK";
    }
    case 'm':
        return read_memory(args);
    case 'M':
        return write_memory(args);
    case 'Z':
    case 'z':
        return breakpoint(p);
    case 'c':
    case 's':
    case 'C':
    case 'S':
        return run(p[0], args);
    case 'D':
        end = End::Detached;
        return "OK";
    case 'k':
        end = End::Killed;
        return "";
    case 'H':
    case 'T':
        return "OK";  // the one thread
    case 'v':
        if (p == "vCont?") return "vCont;c;C;s;S";
        if (p.substr(0, 6) == "vCont;" && p.size() > 6) {
            std::string_view action = p.substr(6);
            action = action.substr(0, action.find(';'));
            action = action.substr(0, action.find(':'));
            if (action == "c" || action == "s") return run(action[0], {});
            if (action.size() > 1 && (action[0] == 'C' || action[0] == 'S')) return run(action[0], action.substr(1));
            return "E02";
        }
        return "";
    case 'q':
        if (p.substr(0, 10) == "qSupported") {
            char text[96];
            std::snprintf(text, sizeof text, "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;vContSupported+",
                          kMaxPacket);
            return text;
        }
        if (p == "qAttached") return "1";
        if (p == "qC") return "QC1";
        if (p == "qfThreadInfo") return "m1";
        if (p == "qsThreadInfo") return "l";
        if (p.substr(0, 20) == "qXfer:features:read:") return features(p.substr(20));
        return "";
    case 'Q':
        if (p == "QStartNoAckMode") {
            send_packet("OK");
            ack_ = false;
            return {};
        }
        return "";
    default:
        return "";  // not provided: gdb does without it
    }
}

GdbStub::End GdbStub::serve(int fd) {
    fd_ = fd;
    ack_ = true;
    lost_ = false;
    input_.clear();
    input_at_ = 0;
    last_reply_.clear();
    stop_reply_ = signal_reply(kSigTrap);
    bool stop_on_fault = core_.stop_on_fault;
    core_.stop_on_fault = true;
    std::optional<End> end;
    std::string packet;
    while (!end) {
        if (!read_packet(packet)) {
            end = End::Disconnected;
            break;
        }
        bool quiet = packet == "QStartNoAckMode" || packet == "k";
        std::string reply = handle(packet, end);
        if (!quiet && end != End::Disconnected) send_packet(reply);
        if (lost_ && !end) end = End::Disconnected;
    }
    core_.stop_on_fault = stop_on_fault;
    // A program that runs on meets the fault the debugger held back.
    if (pending_fault_ && (*end == End::Detached || *end == End::Disconnected)) core_.take_exception(pending_fault_);
    pending_fault_ = 0;
    fd_ = -1;
    return *end;
}

}  // namespace armv8m
