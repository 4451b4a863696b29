// Runs a test image for the MPS2+ AN505 board (an505_tests.elf, as qemu-system-arm runs it) on the
// core: SSRAM1-3, the CMSDK UART0 as the console on stdout, the CMSDK timers 0 and 1, the system
// control space, and semihosting for the command line and the exit.
//
//   armv8m-an505 IMAGE.elf [--qemu-pacing] [--gdb PORT] [WORDS...]
//       exit status: the image's (0 passed, 1 failed; 1 as well for a semihosting call the
//       board cannot serve: an unknown operation, a pointer to no memory), 3 lockup, 4 reset
//       request, 5 time limit, 6 killed from gdb, 2 usage
//   --gdb PORT: wait for gdb-multiarch on 127.0.0.1:PORT (0: a free port, printed on stderr) and
//       run under it; `target remote :PORT` in gdb.
#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "armv8m/armv8m.h"
#include "armv8m/gdb_stub.h"
#include "armv8m/system_control.h"

namespace {

constexpr uint32_t kSsram1 = 0x10000000, kSsram1Alias = 0x00000000, kSsram1Size = 0x400000;
constexpr uint32_t kSsram23 = 0x38000000, kSsram23Alias = 0x28000000, kSsram23Size = 0x400000;
constexpr uint32_t kUart0 = 0x50200000, kUart0Alias = 0x40200000;
constexpr uint32_t kTimer0 = 0x50000000, kTimer1 = 0x50001000, kTimerAlias = 0x40000000;
constexpr int kTimer1Irq = 4;
// Device time the image may take before the run is ended (the QEMU tests' 120 s budget at the
// board's 20 MHz is far more than any test needs).
constexpr uint64_t kCycleLimit = 20'000'000ull * 120;

// CMSDK APB timer: counts down at the core clock; at zero it flags (and interrupts when asked)
// and reloads on the next cycle.
struct Timer {
    uint32_t ctrl = 0, reload = 0, value_at_base = 0;
    uint64_t base = 0;  // cycle at which the counter held value_at_base
    bool flagged = false;
    uint64_t zero_time() const { return base + value_at_base; }
    uint32_t value(uint64_t now) const {
        if (!(ctrl & 1)) return value_at_base;
        if (now <= zero_time()) return uint32_t(value_at_base - (now - base));
        uint64_t period = uint64_t(reload) + 1;
        return uint32_t(reload - ((now - zero_time() - 1) % period));
    }
    void rebase(uint64_t now) {
        value_at_base = value(now);
        base = now;
    }
    // Next zero crossing after `now` (UINT64_MAX when stopped).
    uint64_t next_zero(uint64_t now) const {
        if (!(ctrl & 1)) return UINT64_MAX;
        if (now < zero_time()) return zero_time();
        uint64_t period = uint64_t(reload) + 1;
        return zero_time() + ((now - zero_time()) / period + 1) * period;
    }
};

class Board : public armv8m::Bus {
public:
    Board() : core(*this), scs(core) {
        core.map_memory(kSsram1, kSsram1Size, ssram1.data());
        core.map_memory(kSsram1Alias, kSsram1Size, ssram1.data());
        core.map_memory(kSsram23, kSsram23Size, ssram23.data());
        core.map_memory(kSsram23Alias, kSsram23Size, ssram23.data());
    }

    bool load(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::vector<uint8_t> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (image.size() < sizeof(Elf32_Ehdr)) return false;
        Elf32_Ehdr header;
        std::memcpy(&header, image.data(), sizeof header);
        if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_machine != EM_ARM) return false;
        for (unsigned i = 0; i < header.e_phnum; ++i) {
            size_t at = header.e_phoff + size_t(i) * header.e_phentsize;
            if (at + sizeof(Elf32_Phdr) > image.size()) return false;
            Elf32_Phdr ph;
            std::memcpy(&ph, image.data() + at, sizeof ph);
            if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
            if (ph.p_paddr < kSsram1 || ph.p_paddr + ph.p_memsz > kSsram1 + kSsram1Size) return false;
            if (size_t(ph.p_offset) + ph.p_filesz > image.size() || ph.p_filesz > ph.p_memsz) return false;
            std::memcpy(ssram1.data() + (ph.p_paddr - kSsram1), image.data() + ph.p_offset, ph.p_filesz);
        }
        return true;
    }

    bool read(uint32_t address, unsigned size, uint32_t& value) override {
        if (armv8m::SystemControl::owns(address)) {
            value = scs.read(address, size);
            return true;
        }
        uint32_t a = address & ~0x10000000u;  // secure and non-secure aliases of the peripherals
        if ((a & ~0xFFFu) == kUart0Alias) {
            value = (a & 0xFFF) == 0x8 ? uart_ctrl : (a & 0xFFF) == 0x10 ? uart_bauddiv : 0;
            return true;
        }
        if ((a & ~0x1FFFu) == kTimerAlias) {
            Timer& t = timers[(a >> 12) & 1];
            switch (a & 0xFFF) {
            case 0x0: value = t.ctrl; break;
            case 0x4: value = t.value(now()); break;
            case 0x8: value = t.reload; break;
            case 0xC: value = (t.flagged || ((t.ctrl & 1) && now() >= t.zero_time())) ? 1 : 0; break;
            default: value = 0;
            }
            return true;
        }
        return false;
    }

    bool write(uint32_t address, unsigned size, uint32_t value) override {
        if (armv8m::SystemControl::owns(address)) {
            scs.write(address, size, value);
            schedule();
            return true;
        }
        uint32_t a = address & ~0x10000000u;
        if ((a & ~0xFFFu) == kUart0Alias) {
            switch (a & 0xFFF) {
            case 0x0: if (uart_ctrl & 1) std::putchar(int(value & 0xFF)); break;
            case 0x8: uart_ctrl = value; break;
            case 0x10: uart_bauddiv = value; break;
            default: break;
            }
            return true;
        }
        if ((a & ~0x1FFFu) == kTimerAlias) {
            Timer& t = timers[(a >> 12) & 1];
            t.rebase(now());
            switch (a & 0xFFF) {
            case 0x0: t.ctrl = value & 0xF; break;
            case 0x4: t.value_at_base = value; break;
            case 0x8: t.reload = value; break;
            case 0xC: if (value & 1) t.flagged = false; break;
            default: break;
            }
            schedule();
            return true;
        }
        return false;
    }

    // Device time: core cycles, or with QEMU's pacing one count per `divider` instructions.
    uint64_t now() const { return core.cycles / divider; }

    void event() override {
        if (core.cycles >= systick_due_) scs.tick();
        for (int i = 0; i < 2; ++i) {
            Timer& t = timers[i];
            uint64_t due = t.next_zero(last_event_);
            if ((t.ctrl & 1) && now() >= due) {
                t.flagged = true;
                if ((t.ctrl & 8) && i == 1) core.set_pending(armv8m::kIrq0 + kTimer1Irq);
            }
        }
        last_event_ = now();
        schedule();
    }

    void schedule() {
        systick_due_ = scs.next_event();
        uint64_t next = systick_due_;
        for (int i = 0; i < 2; ++i)
            if (timers[i].ctrl & 8) {
                uint64_t zero = timers[i].next_zero(now());
                if (zero != UINT64_MAX) next = std::min(next, zero * divider);
            }
        core.event_at = next;
    }

    // Semihosting (BKPT 0xAB): true when the run goes on. The debugger serves the call through
    // the debug port, so the image's pointers are read without the MPU or fault state; they are
    // the image's all the same: one that points at no memory ends the run with an error.
    bool semihost(int& exit_status) {
        uint32_t op = core.r[0], arg = core.r[1];
        uint32_t bad = 0;  // the address that was not there
        auto peek = [&](uint32_t address, unsigned size, uint32_t& value) {
            if (core.debug_read(address, size, value)) return true;
            bad = address;
            return false;
        };
        auto poke = [&](uint32_t address, unsigned size, uint32_t value) {
            if (core.debug_write(address, size, value)) return true;
            bad = address;
            return false;
        };
        bool ok = true;
        switch (op) {
        case 0x15: {  // SYS_GET_CMDLINE
            uint32_t buffer = 0, length = 0;
            ok = peek(arg, 4, buffer) && peek(arg + 4, 4, length);
            if (!ok) break;
            if (command_line.size() + 1 > length) {
                core.r[0] = uint32_t(-1);
                break;
            }
            for (size_t i = 0; ok && i <= command_line.size(); ++i)
                ok = poke(buffer + uint32_t(i), 1, i < command_line.size() ? uint8_t(command_line[i]) : 0);
            ok = ok && poke(arg + 4, 4, uint32_t(command_line.size()));
            core.r[0] = 0;
            break;
        }
        case 0x18:  // SYS_EXIT
            exit_status = arg == 0x20026 ? 0 : 1;
            return false;
        case 0x03: {  // SYS_WRITEC
            uint32_t c = 0;
            ok = peek(arg, 1, c);
            if (ok) std::putchar(int(c));
            core.r[0] = 0;
            break;
        }
        case 0x04:  // SYS_WRITE0
            for (uint32_t c = 0; (ok = peek(arg, 1, c)) && c != 0; ++arg) std::putchar(int(c));
            core.r[0] = 0;
            break;
        default:
            std::fprintf(stderr, "armv8m-an505: semihosting operation 0x%x not provided\n", op);
            exit_status = 1;
            return false;
        }
        if (!ok) {
            std::fflush(stdout);
            std::fprintf(stderr, "armv8m-an505: semihosting operation 0x%x at 0x%08x: no memory at 0x%08x\n", op,
                         core.r[15], bad);
            exit_status = 1;
            return false;
        }
        core.r[15] += 2;
        return true;
    }

    // The board's part of a stop: semihosting, sleeping until the next event, reset requests.
    // Halt: a BKPT that is no semihosting call (the debugger's, or the end of a run without one).
    armv8m::GdbStub::Outcome board_stop(armv8m::Stop stop) {
        using Verdict = armv8m::GdbStub::Verdict;
        if (scs.reset_requested()) return {Verdict::Exit, 4};
        switch (stop) {
        case armv8m::Stop::Breakpoint: {
            uint32_t instruction = 0;
            if (core.debug_read(core.r[15], 2, instruction) && instruction == 0xBEAB) {
                int exit_status = 0;
                if (!semihost(exit_status)) return {Verdict::Exit, exit_status};
                return {};
            }
            return {Verdict::Halt};
        }
        case armv8m::Stop::Sleep:
            if (core.best_pending() < 0) {
                if (core.event_at == UINT64_MAX) {
                    std::fprintf(stderr, "armv8m-an505: the core sleeps with nothing to wake it\n");
                    return {Verdict::Exit, 1};
                }
                core.cycles = std::max(core.cycles, core.event_at);
            }
            return {};
        default:
            return {};
        }
    }

    // gdb_port: -1 runs without a debugger; otherwise the run waits for gdb on that port (0: a
    // free one, printed) and runs under it until gdb detaches.
    int run(int gdb_port) {
        scs.reset();
        core.reset(kSsram1);
        last_event_ = 0;
        schedule();
        if (gdb_port >= 0) {
            armv8m::GdbStub stub(core, [this](armv8m::Stop stop) { return board_stop(stop); });
            int port = stub.listen(uint16_t(gdb_port));
            if (port < 0) {
                std::fprintf(stderr, "armv8m-an505: cannot listen on 127.0.0.1:%d\n", gdb_port);
                return 2;
            }
            std::fprintf(stderr, "armv8m-an505: waiting for gdb on 127.0.0.1:%d\n", port);
            std::fflush(stderr);
            switch (stub.serve_one()) {
            case armv8m::GdbStub::End::Exited: return stub.exit_status();
            case armv8m::GdbStub::End::Killed: return 6;
            default: break;  // detached: the program runs on
            }
        }
        // ARMV8M_TRACE in the environment: every exception entry and return on stderr.
        const bool trace = std::getenv("ARMV8M_TRACE") != nullptr;
        for (;;) {
            uint32_t before = core.ipsr, pc_before = core.r[15];
            armv8m::Stop stop = trace ? core.step() : core.run(1'000'000);
            if (trace && core.ipsr != before)
                std::fprintf(stderr, "[%llu] %08x ipsr %u -> %u pc %08x lr %08x sp %08x psp %08x ctrl %x\n", (unsigned long long)now(), pc_before, before, core.ipsr, core.r[15], core.r[14], core.r[13], core.psp, core.control);
            if (stop == armv8m::Stop::Lockup) {
                std::fprintf(stderr, "armv8m-an505: lockup at 0x%08x (%s)\n", core.r[15], core.lockup_reason.c_str());
                return 3;
            }
            armv8m::GdbStub::Outcome outcome = board_stop(stop);
            if (outcome.verdict == armv8m::GdbStub::Verdict::Exit) return outcome.exit_status;
            if (outcome.verdict == armv8m::GdbStub::Verdict::Halt) {
                std::fprintf(stderr, "armv8m-an505: breakpoint at 0x%08x\n", core.r[15]);
                return 1;
            }
            if (now() > kCycleLimit) {
                std::fprintf(stderr, "armv8m-an505: time limit\n");
                return 5;
            }
        }
    }

    armv8m::Core core;
    armv8m::SystemControl scs;
    std::vector<uint8_t> ssram1 = std::vector<uint8_t>(kSsram1Size);
    std::vector<uint8_t> ssram23 = std::vector<uint8_t>(kSsram23Size);
    Timer timers[2];
    uint32_t uart_ctrl = 0, uart_bauddiv = 0;
    uint64_t last_event_ = 0;
    uint64_t systick_due_ = UINT64_MAX;
    uint32_t divider = 1;
    std::string command_line;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s IMAGE.elf [--qemu-pacing] [--gdb PORT] [WORDS...]\n", argv[0]);
        return 2;
    }
    static Board board;
    if (!board.load(argv[1])) {
        std::fprintf(stderr, "armv8m-an505: %s is not an image for this board\n", argv[1]);
        return 2;
    }
    board.command_line = argv[1];
    int gdb_port = -1;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--qemu-pacing") == 0) {
            // As qemu-system-arm -icount shift=0 runs the board: 1 ns per instruction, the
            // 20 MHz timers and SysTick counting once per 50 instructions.
            board.core.uniform_cost = 1;
            board.divider = 50;
            board.scs.set_clock_divider(50);
            continue;
        }
        if (std::strcmp(argv[i], "--gdb") == 0) {
            char* end = nullptr;
            long port = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
            if (port < 0 || port > 65535 || end == argv[i + 1] || *end != '\0') {
                std::fprintf(stderr, "armv8m-an505: --gdb needs a port number (0 for a free one)\n");
                return 2;
            }
            gdb_port = int(port);
            ++i;
            continue;
        }
        board.command_line += std::string(" ") + argv[i];
    }
    int status = board.run(gdb_port);
    std::fflush(stdout);
    std::fprintf(stderr, "armv8m-an505: %llu instructions, %llu cycles\n", (unsigned long long)board.core.instructions,
                 (unsigned long long)board.core.cycles);
    return status;
}
