// GDB's remote serial protocol for the core: gdb-multiarch connects over TCP on the loopback
// address and debugs the image as it would a probe on the board — breakpoints (kept here, never
// written into the image), single steps, the core and FP registers, memory through the debug
// port's view of the bus, and the halt reason when the core faults or locks up.
//
// The board keeps what is its own: semihosting, sleeping until the next event, reset requests.
// The stub hands it every stop the core comes back with and runs on as the board says.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "armv8m/armv8m.h"

namespace armv8m {

class GdbStub {
public:
    enum class Verdict {
        Resume,  // the board handled the stop (semihosting, time moved on): run on
        Halt,    // report the stop to the debugger as a trap
        Exit,    // the program ended with exit_status
    };
    struct Outcome {
        Verdict verdict = Verdict::Resume;
        int exit_status = 0;
    };
    // Called with every stop the core returns other than a fault or lockup, and with
    // Stop::StepLimit after each slice of a run (for what the board checks between slices).
    using BoardStop = std::function<Outcome(Stop)>;

    enum class End {
        Detached,      // the debugger let the program go: the board runs it on
        Killed,        // the debugger ended the program
        Exited,        // the program ended (exit_status)
        Disconnected,  // the connection was lost: as a detach
    };

    GdbStub(Core& core, BoardStop board);
    ~GdbStub();

    // Listens on 127.0.0.1:port (0 picks a free one); returns the port, or -1.
    int listen(uint16_t port);
    // Waits for the debugger and serves it until it goes.
    End serve_one();
    // Serves a connected stream (a socketpair in tests).
    End serve(int fd);
    int exit_status() const { return exit_status_; }

    // The signal gdb is told for a fault: `cfsr_raised` the status bits the faulting instruction
    // set, `exception` the exception it raised (after escalation).
    static int signal_for_fault(uint32_t cfsr_raised, int exception);

    static constexpr size_t kMaxPacket = 0x4000;     // what qSupported announces as PacketSize
    static constexpr uint32_t kMaxMemory = 0x1000;   // bytes one m or M packet moves
    static constexpr size_t kHardwareBreakpoints = 8;  // the FPB's instruction comparators
    static constexpr size_t kSoftwareBreakpoints = 1024;

private:
    bool read_packet(std::string& packet);
    int read_byte();
    bool interrupted();  // Ctrl-C (or the connection gone) while the core runs
    void send_raw(std::string_view bytes);
    void send_packet(std::string_view data);
    std::string handle(const std::string& packet, std::optional<End>& end);
    std::string resume(bool step, int signal, std::optional<End>& end);

    std::string read_registers() const;
    bool write_register(unsigned number, uint64_t value);
    bool register_value(unsigned number, uint64_t& value, unsigned& bytes) const;
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args);
    std::string breakpoint(std::string_view packet);
    std::string features(std::string_view args) const;

    Core& core_;
    BoardStop board_;
    int listen_fd_ = -1;
    int fd_ = -1;
    bool ack_ = true;
    bool lost_ = false;
    std::string last_reply_;
    std::string input_;  // bytes received and not yet parsed
    size_t input_at_ = 0;
    std::set<uint32_t> software_, hardware_;
    std::string stop_reply_ = "S05";
    int pending_fault_ = 0;  // a fault reported and not taken yet: a signalled resume takes it
    int lockup_signal_ = 11;
    int exit_status_ = 0;
};

}  // namespace armv8m
