// What reaches the core's debugger port: bytes in any framing — packets good and broken, acks,
// interrupts — with the core running, stepping and faulting under them. The stub answers or
// drops every byte; it must never crash, hang or touch memory that is not the core's.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "armv8m/armv8m.h"
#include "armv8m/gdb_stub.h"

namespace {

// One peripheral register that answers; everything else unmapped is a bus error.
class Peripheral : public armv8m::Bus {
public:
    bool read(uint32_t address, unsigned, uint32_t& value) override {
        if (address != kRegister) return false;
        value = reg;
        return true;
    }
    bool write(uint32_t address, unsigned, uint32_t value) override {
        if (address != kRegister) return false;
        reg = value;
        return true;
    }
    static constexpr uint32_t kRegister = 0x40000000u;
    uint32_t reg = 0;
};

void put16(std::vector<uint8_t>& memory, uint32_t at, uint16_t value) { std::memcpy(&memory[at], &value, 2); }
void put32(std::vector<uint8_t>& memory, uint32_t at, uint32_t value) { std::memcpy(&memory[at], &value, 4); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Code (read-only, as flash) and RAM; the program counts in a loop, and every fault's
    // handler is a BKPT, so that continuing reaches each kind of stop.
    std::vector<uint8_t> flash(0x1000), ram(0x1000);
    put32(flash, 0, 0x20001000u);
    put32(flash, 4, 0x101);
    for (uint32_t e = 2; e < 16; ++e) put32(flash, 4 * e, 0x201);
    put16(flash, 0x100, 0x3001);  // adds r0, #1
    put16(flash, 0x102, 0xE7FD);  // b 0x100
    put16(flash, 0x200, 0xBE00);  // bkpt 0
    Peripheral bus;
    armv8m::Core core(bus);
    core.map_memory(0x00000000, uint32_t(flash.size()), flash.data(), true);
    core.map_memory(0x20000000, uint32_t(ram.size()), ram.data());
    core.reset(0);
    core.shcsr = 7u << 16;
    core.cpacr = 0x00F00000u;
    armv8m::GdbStub stub(core, [](armv8m::Stop stop) {
        armv8m::GdbStub::Outcome outcome;
        if (stop == armv8m::Stop::Breakpoint) outcome.verdict = armv8m::GdbStub::Verdict::Halt;
        return outcome;
    });

    // The whole input waits in the connection, then the peer hangs up. The stub's side does not
    // block: replies the peer never reads end the session as a lost connection would.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    int buffer = int(size) + 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fds[0], data + done, size - done);
        if (n <= 0) abort();
        done += size_t(n);
    }
    shutdown(fds[0], SHUT_WR);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    stub.serve(fds[1]);
    close(fds[0]);
    close(fds[1]);
    return 0;
}
