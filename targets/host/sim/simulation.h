// The simulated device: one Cortex-M33 core in virtual time.
//
// Exactly one context runs at a time: a fiber (kernel task or the reset context running
// `main`) or an interrupt handler nested on the running fiber, as on the device. Virtual time
// only moves when the simulation says so: register accesses cost bus cycles, busy-waits on the
// cycle counter therefore advance it, and an idle CPU jumps straight to the next scheduled
// event. Peripheral models schedule events and raise interrupts; the interrupt controller
// delivers them by priority, honouring PRIMASK, BASEPRI and the active exceptions.
//
// A run always starts from a reset device: firmware statics are restored to their start-up
// values, models are reset and the clock starts at zero.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fiber.h"

namespace sim {

// Device time counts in cycles of the core's highest clock; a slower core clock (the reset
// clock, before the clock tree is set up) runs fewer core cycles per device cycle.
inline constexpr uint64_t kCpuHz = 160'000'000;
inline constexpr uint32_t kResetCoreHz = 4'000'000;
inline constexpr uint64_t kCyclesPerMs = kCpuHz / 1000;
inline constexpr uint64_t kNever = UINT64_MAX;
// Cycles one access to a peripheral register costs the running context.
inline constexpr uint64_t kBusAccessCycles = 2;

enum class Outcome {
    Running,    // only while a run is in progress
    Returned,   // the reset context's entry function returned
    Crash,      // the processor was halted by the crash path (or a kernel assertion)
    DeadEnd,    // every task blocked forever and nothing scheduled
    TimeLimit,  // the run's device-time limit was reached
    Reset,      // the firmware requested a system reset
    Livelock,   // a context kept running without device time passing (a spin nothing can end)
    PowerCut,   // the power went away before an armed fault point (a flash, card or peer step)
    Settled,    // the update ended with its error and the device idled on for a while: nothing more
                // would happen but the services' periodic work (the board's watch ends the run)
    ModelError, // a peripheral model refused an access the chip does not allow (model_error())
};

// The steps before which the power can be cut: each model counts its own through fault_point().
enum class FaultPoint { FlashOperation, CardWrite, PeerStep };
inline constexpr int kFaultPointKinds = 3;
const char* fault_point_name(FaultPoint point);
// What the device's Cortex-M33 spends per byte in the data-path loops firmware reports
// (__WORK_HINT), charged only when a run asks for it (set_work_costs): firmware computation
// otherwise runs in zero device time. From the device build's code running from zero-wait
// SRAM at 1 cycle per ALU instruction, 2 per load and taken branch:
//   CRC-32, nibble table: 11 instructions per byte, 3 of them loads   -> 15 cycles per byte
//   compare (the C library's byte-wise memcmp): 2 loads, compare, two branches, increments
//                                                                      -> 10 cycles per byte
inline constexpr uint32_t kDeviceWorkCyclesPerByte[] = {15, 10};

// Core-register accesses (PRIMASK, BASEPRI, IPSR) in a row, with no device time passing, after
// which a run is ended as a livelock: firmware that works makes time pass long before this.
inline constexpr uint64_t kLivelockAccesses = 20'000'000;
const char* outcome_name(Outcome outcome);
// Called when a model refuses an access in a run that did not expect it. Test programs link the
// version that fails the running test (gtest_support.cpp); elsewhere it prints the refusal.
void report_model_error(std::string_view message);

struct RunResult {
    Outcome outcome = Outcome::Running;
    uint64_t cycles = 0;   // device time at the end of the run
    std::string message;   // crash text or what ended the run
    std::string context;   // who was running: a task name, "ISR <n>" or "main"
    uint64_t context_switches = 0;
    uint64_t interrupts_taken = 0;
    double device_ms() const { return double(cycles) / double(kCyclesPerMs); }
};

// A peripheral model owning an address range of the bus. Addresses are device addresses.
class Model {
public:
    virtual ~Model() = default;
    virtual uint32_t read(uint32_t address, unsigned size) = 0;
    virtual void write(uint32_t address, unsigned size, uint32_t value) = 0;
    // A store to memory-mapped storage (8 or 4 bytes); only storage models take them.
    virtual void write_memory(uint32_t address, unsigned size, uint64_t value);
    // Back to the power-on state; called at the start of every run.
    virtual void reset() {}
};

struct EventId {
    uint64_t when = kNever;
    uint64_t sequence = 0;
    uint32_t slot = 0;  // where the queue keeps its action (sequences alone order events)
    bool valid() const { return when != kNever; }
    auto operator<=>(const EventId&) const = default;
};

class CorePeripherals;

// The exception state (NVIC, SCB, masks) of an instruction-level core that runs the device's own
// image. While one is attached, the simulation's interrupt API reaches it instead of the
// simulation's own state: the models raise and clear interrupts the same way on both cores, and a
// run has one interrupt controller.
class ExceptionState {
public:
    virtual ~ExceptionState() = default;
    virtual void set_pending(int exception, bool pending) = 0;
    virtual bool is_pending(int exception) const = 0;
    virtual void set_line_level(int exception, bool asserted) = 0;
    virtual void set_enabled(int exception, bool enabled) = 0;
    virtual bool is_enabled(int exception) const = 0;
    virtual void set_priority(int exception, uint8_t priority) = 0;
    virtual uint8_t priority(int exception) const = 0;
    virtual bool is_active(int exception) const = 0;
    virtual uint32_t ipsr() const = 0;
    virtual uint32_t primask() const = 0;
    virtual uint32_t basepri() const = 0;
};

class Simulation {
public:
    static constexpr int kExceptionCount = 16 + 256;  // core exceptions + NVIC lines modelled

    Simulation();
    virtual ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // The simulation that runs (or ran last): the one the firmware talks to.
    static Simulation* current();

    // Resets the device and runs `entry` as the reset context until the run ends.
    RunResult run(std::function<void()> entry, uint64_t time_limit_cycles = kNever);

    // ---- time and events ----
    uint64_t now() const { return now_; }
    EventId schedule_at(uint64_t when, std::function<void()> action);
    void cancel(EventId& id);
    // Time of the next device event (the run's time limit does not count).
    uint64_t next_event_time() const;
    // Time of the next event of any kind, the run's time limit included.
    uint64_t next_due_time() const {
        const uint64_t next = queue_.empty() ? kNever : queue_.front().when;
        return next < limit_event_.when ? next : limit_event_.when;
    }
    // The running context spends `cycles`; events falling due meanwhile are processed.
    void consume(uint64_t cycles) {
        const uint64_t when = now_ + cycles;
        if (when >= limit_event_.when || (!queue_.empty() && when >= queue_.front().when)) {
            advance_to(when);
        } else {
            now_ = when;  // nothing falls due: most register accesses
        }
    }
    // Moves time forward to `when`, processing the events due until then.
    void advance_to(uint64_t when);

    // ---- bus ----
    void map(uint32_t base, uint32_t size, Model* model);
    // Memory-mapped storage (flash): the model takes a processor's stores there as storage
    // stores (write_memory), whatever their width, as its controller sees them on the bus.
    void map_storage(uint32_t base, uint32_t size, Model* model);
    bool storage(uint32_t address) const;
    uint32_t bus_read(uint32_t address, unsigned size);
    void bus_write(uint32_t address, unsigned size, uint32_t value);
    void bus_write_memory(uint32_t address, unsigned size, uint64_t value);
    // A model answers at the address.
    bool mapped(uint32_t address) const { return model_at(address) != nullptr; }
    // Sees every register write before its model does (address, value): tests trace in what
    // order the firmware sets the peripherals up. None by default.
    void set_write_observer(std::function<void(uint32_t address, uint32_t value)> observer) {
        write_observer_ = std::move(observer);
    }
    // The firmware touched memory the device's memory protection refuses (the null region): the
    // device's MemManage fault (or HardFault when it is disabled), then the run ends.
    [[noreturn]] void memory_fault(uint32_t address);

    // ---- processor core ----
    using Handler = void (*)();
    void set_vector(int exception, Handler handler);
    void set_pending(int exception);
    // A level-sensitive interrupt line as a peripheral drives it: an asserted line pends its
    // interrupt, and one still asserted when its handler returns pends it again (as the NVIC
    // samples the line at exception return); while the handler runs, the level alone does not.
    void set_line_level(int exception, bool asserted);
    void clear_pending(int exception);
    bool is_pending(int exception) const { return cpu_ ? cpu_->is_pending(exception) : pending_[exception]; }
    void set_enabled(int exception, bool enabled);
    bool is_enabled(int exception) const { return cpu_ ? cpu_->is_enabled(exception) : enabled_[exception]; }
    void set_priority(int exception, uint8_t priority);
    uint8_t priority(int exception) const { return cpu_ ? cpu_->priority(exception) : uint8_t(priority_[exception]); }
    bool is_active(int exception) const;
    uint32_t ipsr() const { return cpu_ ? cpu_->ipsr() : ipsr_; }
    uint32_t primask() const { return cpu_ ? cpu_->primask() : primask_; }
    void set_primask(uint32_t value);
    uint32_t basepri() const { return cpu_ ? cpu_->basepri() : basepri_; }
    // The run's firmware is the device image on an instruction-level core, which holds the
    // exception state (until the next run starts). What the models raised before (at their
    // reset) goes over to it.
    void attach_core(ExceptionState* core);
    bool core_attached() const { return cpu_ != nullptr; }
    void set_basepri(uint32_t value);
    // Delivers every pending interrupt allowed to preempt what runs now.
    void check_interrupts();
    // A core-register access by the running context: counts towards a livelock while device
    // time stands still.
    void note_core_access();
    // Wait for interrupt: time jumps to the next event until an interrupt is pending.
    void wait_for_interrupt();
    // A spin-wait turn of the running context: time moves on to the next event, but at most
    // `max_cycles`; what the wait polls can change only then.
    void spin(uint64_t max_cycles);
    // The core clock the clock tree feeds the processor (at most kCpuHz). The cycle counter,
    // SysTick and spin hints count core cycles.
    uint32_t core_hz() const { return core_hz_; }
    void set_core_hz(uint32_t hz);
    // Device cycles that `core_cycles` take at the current core clock (rounded up).
    uint64_t device_cycles(uint64_t core_cycles) const { return (core_cycles * kCpuHz + core_hz_ - 1) / core_hz_; }
    Handler vector(int exception) const { return vectors_[exception]; }
    // Data-path work reported by the firmware: charged at set_work_costs' cycles per byte of each
    // kind (none by default).
    void work(uint32_t kind, uint32_t bytes);
    void set_work_costs(std::vector<uint32_t> cycles_per_byte) { work_costs_ = std::move(cycles_per_byte); }

    // Power-cut campaigns. Models call fault_point() before each step that changes what
    // survives a power loss; the steps are numbered from 1 across all kinds for the whole life
    // of the simulation (runs included). From the one armed by cut_power_before(n) on, the
    // power is gone: fault_point() answers false and the model leaves the step undone, and the
    // run ends as a PowerCut at the next event (not inside the model's call, whose host frames
    // must unwind). 0 disarms.
    bool fault_point(FaultPoint point);
    void cut_power_before(uint64_t n) { cut_before_ = n; }
    // Sees each step as it is counted (its number and kind), before the step is taken; answering
    // true cuts the power before it, as cut_power_before(n) would have. A campaign forks the
    // device here so that each cut starts from the uninterrupted run instead of simulating the
    // way to it again.
    void set_fault_point_hook(std::function<bool(uint64_t n, FaultPoint point)> hook) { fault_point_hook_ = std::move(hook); }
    uint64_t fault_points() const { return fault_points_; }
    uint64_t fault_points(FaultPoint point) const { return fault_points_by_kind_[int(point)]; }
    // The kind of the step the power was cut before (valid after a PowerCut).
    FaultPoint cut_point() const { return cut_point_; }
    bool work_costed() const { return !work_costs_.empty(); }
    // A run is in progress.
    bool running() const { return in_run_; }
    CorePeripherals& core() { return *core_; }

    // ---- contexts ----
    // A new context for a task; owned by the simulation until released.
    Fiber* create_fiber(std::function<void()> entry);
    // The fiber will never run again; freed once it is not running.
    void release_fiber(Fiber* fiber);
    // Makes `next` the running context (called from the context-switch handler).
    void switch_to(Fiber* next);
    // For a freshly started context: it begins in thread mode, no exception active.
    void enter_thread_mode();
    Fiber* running_fiber() const { return running_; }

    // Names the running context for reports (installed by the kernel port).
    void set_context_namer(std::function<std::string()> namer) { context_namer_ = std::move(namer); }
    std::string context_name() const;

    // A model refuses what the chip refuses (a write to a field locked in the peripheral's current
    // state, ...): the run ends as a ModelError whose message names the peripheral, the register,
    // the field and the rule broken. Unless the run expects it (expect_model_error), it is also
    // reported at once through report_model_error(), so that it fails the running test whatever
    // harness runs the device.
    [[noreturn]] void model_error(std::string_view peripheral, std::string_view reg, std::string_view field,
                                  std::string_view rule);
    void expect_model_error(bool expected) { model_error_expected_ = expected; }

    // Ends the run from inside the device. Never returns: the frames of the running context are
    // abandoned without unwinding, so callers pass texts that own no memory.
    [[noreturn]] void halt(Outcome outcome, std::string_view message);
    // The same with the text already made (it names the peripheral, register, field and rule):
    // during a run it ends the run as above, with "model error: " and the text as its message.
    // Outside a run (a test setting a model up directly) the text is reported and kept.
    void model_error(std::string_view text);
    // The last model error since the run started ("" when none).
    const std::string& last_model_error() const { return model_error_; }
    // Hands control back to the host (the caller of run() or resume()) without ending the run;
    // the device context carries on from here at the next resume(). Nothing happens on the
    // device meanwhile. For harnesses that feed one long run (fuzzing).
    void pause();
    // Continues a paused run until it pauses again (outcome Running) or ends.
    RunResult resume();
    bool paused() const { return paused_ != nullptr; }
    bool debugger_attached() const { return debugger_attached_; }
    void set_debugger_attached(bool attached) { debugger_attached_ = attached; }

protected:
    // At the start of every run, after the engine and the mapped models were reset: what the
    // board keeps outside the bus (captures, file systems) goes back to its power-on state.
    virtual void on_reset() {}
    // Every register access to a page given `checks` (set_access_checks), before the model sees
    // it: the board refuses accesses the chip does not allow whatever the model (a block without
    // its bus clock or held in reset, a reserved bit written as 1, a locked field changed).
    // `checks` is what the pages were given, or kSharedChecks where two owners share a page.
    virtual void check_access(const void* checks, uint32_t address, unsigned size, bool write, uint32_t value) {}
    // Accesses to the pages of [base, end) go through check_access with `checks`; the bus finds
    // them with the page's model, so pages without checks cost nothing.
    void set_access_checks(uint32_t base, uint32_t end, const void* checks);
    static const void* const kSharedChecks;

private:
    int execution_priority() const;
    int execution_priority_ignoring_primask() const;
    struct Page {
        Model* model = nullptr;
        const void* checks = nullptr;
    };
    static const Page kUnmappedPage;
    // The page holding `address` (an empty one where nothing is mapped).
    const Page& page_at(uint32_t address) const;
    Page& page_slot(uint64_t page);
    Model* model_at(uint32_t address) const;
    [[noreturn]] void bus_fault(uint32_t address, const char* access);

    int best_pending(int below) const;
    void mark_pending(int exception);
    void clear_pending_here(int exception);
    void deliver(int exception);
    void reset_state();
    void reap_fibers();

    uint64_t now_ = 0;
    uint32_t core_hz_ = kResetCoreHz;
    std::vector<uint32_t> work_costs_;
    uint64_t cut_before_ = 0, fault_points_ = 0;
    std::function<bool(uint64_t, FaultPoint)> fault_point_hook_;
    bool power_gone_ = false;
    uint64_t fault_points_by_kind_[kFaultPointKinds] = {};
    FaultPoint cut_point_ = FaultPoint::FlashOperation;
    uint64_t stall_time_ = 0;      // device time when the current run of core accesses began
    uint64_t stalled_accesses_ = 0;
    uint64_t sequence_ = 0;
    // The event queue: a heap of (time, sequence) over slots holding the actions. A cancelled
    // event's slot is freed at once and its heap entry dropped when it comes to the top (the top
    // is always a live event); slots are reused, so scheduling allocates nothing once the queue
    // has grown to the run's needs.
    struct Queued {
        uint64_t when;
        uint64_t sequence;
        uint32_t slot;
    };
    struct Slot {
        uint64_t sequence = 0;  // 0: free
        std::function<void()> action;
    };
    std::vector<Queued> queue_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_slots_;
    size_t cancelled_queued_ = 0;
    void pop_event();
    void drop_cancelled();
    // The run's time limit is the runner's, not the device's: kept out of the queue, so that it
    // never keeps a device alive, and taken in its turn among the events.
    EventId limit_event_;

    struct Mapping {
        uint32_t base;
        uint32_t size;
        Model* model;
    };
    std::vector<Mapping> mappings_;
    std::vector<Mapping> storage_;
    // The bus's page table: 1 KiB pages in 4 MiB regions, allocated per region used. A page two
    // mappings share holds kSharedPage and is resolved by searching the mappings.
    static constexpr unsigned kPageBits = 10;
    static constexpr unsigned kRegionBits = 22;
    static constexpr size_t kPagesPerRegion = size_t(1) << (kRegionBits - kPageBits);
    std::vector<std::unique_ptr<Page[]>> regions_;  // indexed by address >> kRegionBits
    Model* search_mappings(uint32_t address) const;
    std::unique_ptr<CorePeripherals> core_;

    Handler vectors_[kExceptionCount] = {};
    int priority_[kExceptionCount] = {};
    bool pending_[kExceptionCount] = {};
    bool enabled_[kExceptionCount] = {};
    bool line_level_[kExceptionCount] = {};
    int pending_count_ = 0;
    std::vector<int> pending_list_;  // the pending exceptions, so delivery never scans every slot
    uint64_t interrupts_taken_ = 0;
    uint64_t context_switches_ = 0;
    std::vector<int> active_;
    uint32_t ipsr_ = 0;
    uint32_t primask_ = 0;
    uint32_t basepri_ = 0;
    ExceptionState* cpu_ = nullptr;

    Fiber host_;  // the runner's own context
    Fiber* paused_ = nullptr;
    RunResult after_switch();
    Fiber* running_ = nullptr;
    std::vector<std::unique_ptr<Fiber>> fibers_;
    std::vector<Fiber*> released_;
    bool in_run_ = false;
    bool debugger_attached_ = false;
    bool model_error_expected_ = false;
    RunResult result_;
    std::string model_error_;
    std::string model_error_rule_;
    std::function<std::string()> context_namer_;
    std::function<void(uint32_t, uint32_t)> write_observer_;
};

[[noreturn]] void host_fatal_outside_run();

}  // namespace sim
