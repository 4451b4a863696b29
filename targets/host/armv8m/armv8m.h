// An instruction-level Armv8-M Mainline core (Cortex-M33 with the single-precision FPv5 unit and
// the DSP extension), secure state only, as the simulated board runs the device image on it.
//
// The core owns its architectural state (registers, flags, special registers, FP registers,
// the exception state the NVIC and SCB hold) and talks to the rest of the board through a Bus:
// plain memory is mapped straight to host buffers so that the interpreter does not pay a
// virtual call per access; everything else goes to the bus callbacks. Every instruction costs
// cycles from one table (cycles.h), so a run is the same on every host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace armv8m {

// What the core does not hold itself: peripherals and unmapped space. A false answer is a bus
// error on the access (a precise BusFault on the device).
class Bus {
public:
    virtual ~Bus() = default;
    virtual bool read(uint32_t address, unsigned size, uint32_t& value) = 0;
    virtual bool write(uint32_t address, unsigned size, uint32_t value) = 0;
    // Device time reached the core's event_at: timers fire, interrupts pend; the bus sets the
    // next event_at (or UINT64_MAX).
    virtual void event() {}
};

// Why run() came back.
enum class Stop {
    None,
    StepLimit,   // the instruction budget is spent
    Breakpoint,  // BKPT executed (no debugger: the host decides what it means)
    Lockup,      // a fault while a fault could not be taken: the core locks up and the run ends
    Sleep,       // WFI/WFE with nothing to wake it: the host moves time on
    Address,     // the PC reached the stop address the host set
    Fault,       // a fault was raised and stop_on_fault is set: not taken, PC at the instruction
};

// Exception numbers of the core.
enum Exception : int {
    kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6,
    kSecureFault = 7, kSvCall = 11, kDebugMonitor = 12, kPendSv = 14, kSysTick = 15, kIrq0 = 16,
};

class Core {
public:
    static constexpr int kExceptions = 16 + 480;

    explicit Core(Bus& bus);

    // Host memory standing for device memory at [base, base+size): accesses there never reach
    // the bus. Up to 8 regions; read_only regions refuse stores with a bus error.
    void map_memory(uint32_t base, uint32_t size, uint8_t* host, bool read_only = false);

    // Power-on reset: special registers cleared, MSP and PC from the vector table at VTOR.
    void reset(uint32_t vtor = 0);

    // Runs until `max_instructions` more have executed or something stops the core.
    Stop run(uint64_t max_instructions);
    // One instruction (or one exception entry).
    Stop step();
    void set_stop_address(uint32_t address) { stop_address_ = address; }
    // Test harnesses and the debugger stub: stop at a fault instead of taking it (fault_raised
    // names the exception, after escalation); take_exception(fault_raised) takes it later.
    bool stop_on_fault = false;
    int fault_raised = 0;

    // ---- state ----
    uint32_t r[16] = {};  // r[13] is the SP of the current stack; r[15] the next instruction
    uint32_t s[32] = {};  // single-precision registers as raw bits
    bool n = false, z = false, c = false, v = false, q = false;
    uint32_t ge = 0;       // APSR.GE[3:0]
    uint32_t itstate = 0;  // EPSR IT bits
    uint32_t fpscr = 0;
    uint32_t primask = 0, basepri = 0, faultmask = 0, control = 0;
    uint32_t msp = 0, psp = 0, msplim = 0, psplim = 0;  // the stack not in use is banked here
    uint32_t ipsr = 0;
    bool event_register = false;
    bool exclusive_monitor = false;
    uint32_t exclusive_address = 0;
    uint64_t cycles = 0;
    uint64_t instructions = 0;
    // Every instruction costs exactly this many cycles and exception entry and return nothing,
    // instead of the cycle table (0): the pacing of an instruction-counting emulator.
    uint32_t uniform_cost = 0;
    // The cycle at which the bus wants event() called (checked between instructions).
    uint64_t event_at = UINT64_MAX;

    uint32_t apsr() const;
    void set_apsr(uint32_t value);  // N Z C V Q and GE from a register value
    uint32_t xpsr() const;

    // ---- exception state (what the NVIC and SCB hold) ----
    void set_pending(int exception, bool pending = true);
    bool pending(int exception) const { return pending_[exception]; }
    void set_enabled(int irq_exception, bool enabled) {
        enabled_[irq_exception] = enabled;
        best_known_ = false;
    }
    bool enabled(int irq_exception) const { return enabled_[irq_exception]; }
    // Exceptions 1..3 have fixed priorities and ignore writes.
    void set_priority(int exception, uint8_t priority) {
        if (exception > kHardFault) priority_[exception] = priority & priority_mask;
        best_known_ = false;
    }
    // The priority bits the chip implements (the low ones read as zero).
    uint8_t priority_mask = 0xFF;
    // A level-sensitive interrupt line: asserted, it pends its interrupt unless the handler is
    // active; still asserted when the handler returns, it pends it again.
    void set_line_level(int exception, bool asserted) {
        line_level_[exception] = asserted;
        if (asserted && !active_[exception]) set_pending(exception);
    }
    uint8_t priority(int exception) const { return priority_[exception]; }
    bool active(int exception) const { return active_[exception]; }
    uint32_t vtor = 0;
    uint32_t prigroup = 0;
    uint32_t shcsr = 0;  // enables of MemManage, BusFault, UsageFault (bits 16..18)
    uint32_t ccr = 0x00000201;  // STKALIGN, NONBASETHRDENA; DIV_0_TRP and UNALIGN_TRP off
    uint32_t cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0;
    uint32_t fpccr = 0xC0000000u;  // ASPEN and LSPEN: lazy stacking, as after reset
    uint32_t fpcar = 0;
    uint32_t fpdscr = 0;  // the FPSCR a new FP context (a handler's first FP instruction) starts with
    uint32_t cpacr = 0;  // CP10/CP11 access: none until start-up code grants it
    // The MPU (PMSAv8, 8 regions): MPU_CTRL and each region's RBAR and RLAR.
    uint32_t mpu_ctrl = 0;
    uint32_t mpu_rbar[8] = {}, mpu_rlar[8] = {};
    // Whoever changes MPU_CTRL or a region calls this: the core's remembered grants go at once
    // (run() and step() also notice a change made behind its back).
    void mpu_changed() { mpu_sync(); }
    // The text of the lockup (empty while the core runs).
    std::string lockup_reason;

    bool handler_mode() const { return ipsr != 0; }

    int execution_priority() const;
    int group_priority(int exception) const;

private:
    friend struct Exec;
    struct Region {
        uint32_t base = 0, size = 0;
        uint8_t* host = nullptr;
        bool read_only = false;
    };
    const Region* region_at(uint32_t address, unsigned size) const;
    Bus& bus_;
    Region regions_[8];
    int region_count_ = 0;
    int fetch_region_ = 0;
    uint32_t stop_address_ = 0xFFFFFFFFu;

    bool pending_[kExceptions] = {};
    bool active_[kExceptions] = {};
    bool enabled_[kExceptions] = {};
    bool line_level_[kExceptions] = {};
    uint8_t priority_[kExceptions] = {};
    int pending_count_ = 0;
    // best_pending() as last found: a masked interrupt left pending must not cost a scan of
    // every exception on each instruction. Forgotten whenever what it depends on changes.
    mutable bool best_known_ = false;
    mutable int best_ = -1;
    mutable uint32_t best_prigroup_ = 0;
    std::vector<int> active_list_;
    bool locked_up_ = false;
    bool just_returned_ = false;

public:
    // Memory access as instructions make them; throw Fault on a bus error or alignment fault.
    uint32_t read(uint32_t address, unsigned size);
    void write(uint32_t address, unsigned size, uint32_t value);
    uint16_t fetch16(uint32_t address);
    // A debugger's access (the debug port's view of the bus): no MPU check, no fault state
    // touched, no cycles; false on a bus error or a store to read-only memory.
    bool debug_read(uint32_t address, unsigned size, uint32_t& value);
    bool debug_write(uint32_t address, unsigned size, uint32_t value);

    // Exception machinery.
    struct Fault {
        int exception;
    };
    void take_exception(int exception);
    void exception_return(uint32_t exc_return);
    bool exception_entry_pending();
    int best_pending() const;
    void fault(int exception, uint32_t cfsr_bits);  // throws
    int escalate(int exception);  // HardFault (FORCED) for a fault that is off or may not preempt
    void set_sp(uint32_t value);                     // write SP with the stack limit check
    void switch_stack(bool use_psp);
    void lazy_fp_save();
    // The MPU's verdict on an access (a MemManage fault when refused).
    void mpu_check(uint32_t address, bool write, bool fetch);
    void mpu_decide(uint32_t address, bool write, bool fetch);  // what mpu_check's grants do not answer
    // The last access of each kind (read, write, fetch) the MPU allowed: the range the same
    // regions cover around it. The MPU registers are plain fields: the grants go whenever they
    // differ from what was last seen, checked where they can change (run() and step() for the
    // host's writes, bus stores and bus events for the program's).
    struct MpuGrant {
        bool valid = false, privileged = false;
        uint32_t lo = 0, hi = 0;
    };
    MpuGrant mpu_grants_[3];
    uint32_t mpu_seen_[17] = {};
    void mpu_sync();
    Stop step_synced();
    bool stacking_ = false;  // exception entry is pushing the frame
    bool unstacking_ = false;       // exception return is reading it
    bool lazy_saving_ = false;      // an FP instruction is filling the space reserved for it
    uint32_t abandoned_return_ = 0;  // the EXC_RETURN of a return a fault stopped
    void enter_handler(int exception, uint32_t exc_return);  // what entry does after stacking
    void late_arrival();
};

}  // namespace armv8m
