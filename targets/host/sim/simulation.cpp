/*
 * Runs firmware code as fibers on the host against a simulated clock, a bus of device models and a
 * model of the processor's exceptions. run() resets the state, starts the entry function on a
 * fiber and returns when the run halts or pauses; resume() carries a paused one on. Device time
 * moves in advance_to(), which executes due events and then takes whatever interrupts they raised.
 * Handlers are plain calls on the interrupted fiber's stack, tracked by an active list and IPSR.
 * The C functions at the end turn the firmware's register and processor accesses into calls on the
 * current simulation.
 */
#include "sim/simulation.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "models/core_peripherals.h"
#include "stm32u5/core_cm33.h"
#include "sim/device_ram.h"
#include "sim/firmware_ram.h"

namespace sim {
namespace {
// Set by run() and resume(), and left set after a run ends until another simulation takes over or
// this one is destroyed. The C entry points and the host fault handler find the simulation through
// it.
Simulation* g_current = nullptr;
// Lower numbers are more urgent. Configured priorities are masked to 0xF0, so the weakest is 240
// and still beats thread mode.
constexpr int kThreadPriority = 256;  // below every exception priority

[[noreturn]] void host_fatal(const char* what) {
    std::fprintf(stderr, "sim: %s\n", what);
    std::abort();
}

// set_enabled() ignores numbers below 16, so what reset_state() sets from this holds for the whole
// run.
bool is_core_exception_always_enabled(int e) { return e >= 2 && e < 16; }
}  // namespace

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::Running: return "running";
        case Outcome::Returned: return "returned";
        case Outcome::Crash: return "crash";
        case Outcome::DeadEnd: return "dead end";
        case Outcome::TimeLimit: return "time limit";
        case Outcome::Reset: return "reset";
        case Outcome::Livelock: return "livelock";
        case Outcome::PowerCut: return "power cut";
        case Outcome::Settled: return "settled";
        case Outcome::ModelError: return "model error";
    }
    return "?";
}

const char* fault_point_name(FaultPoint point) {
    switch (point) {
        case FaultPoint::FlashOperation: return "flash operation";
        case FaultPoint::CardWrite: return "card write";
        case FaultPoint::PeerStep: return "co-processor step";
    }
    return "?";
}

// Returns true when the operation may go ahead and false when power fails before it. The count
// goes up first, so the first point is number 1 and a cut_before_ of 3 stops the third operation.
// The hook is asked only when the number does not match. Once power is gone, further points return
// false and are not counted.
bool Simulation::fault_point(FaultPoint point) {
    if (power_gone_) return false;
    ++fault_points_;
    ++fault_points_by_kind_[int(point)];
    if (fault_points_ != cut_before_ && !(fault_point_hook_ && fault_point_hook_(fault_points_, point))) return true;
    cut_point_ = point;
    power_gone_ = true;
    // The halt is an event due now rather than a direct call: the caller first gets its false, and
    // the run ends at the next advance of device time.
    schedule_at(now_, [this] { halt(Outcome::PowerCut, "power cut"); });
    return false;
}

namespace {
void install_fault_handler();
}  // namespace

Simulation::Simulation() : core_(std::make_unique<CorePeripherals>(*this)) {
    install_fault_handler();
    firmware_ram_capture();
    device_ram_map();
    map(CorePeripherals::kScsBase, CorePeripherals::kScsSize, core_.get());
    map(CorePeripherals::kDwtBase, CorePeripherals::kDwtSize, core_.get());
}

Simulation::~Simulation() {
    if (g_current == this) g_current = nullptr;
}

Simulation* Simulation::current() { return g_current; }

// Mappings, access checks and the fault point counters are not touched here, so they carry over
// into the next run unless something else changes them.
void Simulation::reset_state() {
    now_ = 0;
    model_error_.clear();
    power_gone_ = false;
    core_hz_ = kResetCoreHz;
    stall_time_ = 0;
    stalled_accesses_ = 0;
    sequence_ = 0;
    queue_.clear();
    slots_.clear();
    free_slots_.clear();
    cancelled_queued_ = 0;
    std::fill(std::begin(vectors_), std::end(vectors_), nullptr);
    std::fill(std::begin(priority_), std::end(priority_), 0);
    std::fill(std::begin(pending_), std::end(pending_), false);
    std::fill(std::begin(enabled_), std::end(enabled_), false);
    std::fill(std::begin(line_level_), std::end(line_level_), false);
    for (int e = 0; e < 16; ++e) enabled_[e] = is_core_exception_always_enabled(e);
    // Negative priorities stay below the 0 that PRIMASK raises execution to, which is why these
    // two still get through when interrupts are masked.
    priority_[2] = -2;  // NMI
    priority_[3] = -1;  // HardFault
    pending_count_ = 0;
    pending_list_.clear();
    active_.clear();
    ipsr_ = 0;
    primask_ = 0;
    basepri_ = 0;
    cpu_ = nullptr;
    context_switches_ = 0;
    interrupts_taken_ = 0;
    context_namer_ = nullptr;
    fibers_.clear();
    released_.clear();
    running_ = nullptr;
    result_ = {};
    limit_event_ = {};
}

// Memory is restored before the state and the models are reset, and on_reset() comes after both,
// so events it schedules land in the fresh queue. The entry runs on its own fiber; this call comes
// back at the first pause or at the halt.
RunResult Simulation::run(std::function<void()> entry, uint64_t time_limit_cycles) {
    if (in_run_ || (g_current != nullptr && g_current->in_run_)) host_fatal("run() called from inside a run");
    // Several simulations may exist; the firmware talks to the one that runs. They share the
    // process's one device RAM, which every run clears.
    g_current = this;
    firmware_ram_restore();
    device_ram_clear();
    reset_state();
    for (auto& m : mappings_) m.model->reset();
    on_reset();
    if (time_limit_cycles != kNever) {
        // The limit is kept out of the queue, so next_event_time() does not see it: a firmware
        // waiting with nothing scheduled is a dead end, not a wait for the limit. Its sequence
        // number follows those of events scheduled by on_reset(), which therefore go first at the
        // same time.
        limit_event_ = EventId{std::max(time_limit_cycles, now_), ++sequence_, 0};
    }
    // The fiber's function does not run off its end: an entry that returns becomes a halt with the
    // outcome Returned.
    Fiber* reset_context = create_fiber([this, entry = std::move(entry)] {
        enter_thread_mode();
        entry();
        halt(Outcome::Returned, "main returned");
    });
    in_run_ = true;
    result_.outcome = Outcome::Running;
    running_ = reset_context;
    host_.switch_to(*reset_context);
    return after_switch();
}

// Called on the firmware's fiber. With running_ null, check_interrupts() delivers nothing while
// the host has its turn. in_run_ stays true, so a paused run must be resumed and cannot be
// replaced by a new run().
void Simulation::pause() {
    if (running_ == nullptr) host_fatal("pause() outside a running simulation");
    paused_ = running_;
    running_ = nullptr;
    paused_->switch_to(host_);
    // resume() switched back here.
}

RunResult Simulation::resume() {
    if (paused_ == nullptr) host_fatal("resume() without a paused run");
    g_current = this;
    running_ = paused_;
    paused_ = nullptr;
    stalled_accesses_ = 0;  // a pause is a boundary: the host took its turn
    host_.switch_to(*running_);
    return after_switch();
}

// Back on the host: the run paused (its outcome still Running) or halted.
RunResult Simulation::after_switch() {
    // The paused result is a copy; result_ itself is filled in by halt(), so it keeps its state
    // for the rest of the run.
    if (paused_ != nullptr) {
        RunResult result = result_;
        result.outcome = Outcome::Running;
        result.cycles = now_;
        return result;
    }
    in_run_ = false;
    running_ = nullptr;
    // Control is on the host's own stack here, so all fibers can be destroyed, including the one
    // that halted.
    fibers_.clear();
    released_.clear();
    RunResult result = result_;
    result.context_switches = context_switches_;
    result.interrupts_taken = interrupts_taken_;
    return result;
}

// Does not return to its caller. The message is copied and the context name taken before the
// switch, because the fiber's frames are abandoned and running_ is cleared. Destructors in those
// frames do not run, so a caller should not hold heap memory in locals across this call.
void Simulation::halt(Outcome outcome, std::string_view message) {
    if (running_ == nullptr) host_fatal("halt() outside a running simulation");
    result_.outcome = outcome;
    result_.message = std::string(message);
    result_.cycles = now_;
    result_.context = context_name();
    Fiber* from = running_;
    running_ = nullptr;
    from->switch_to(host_, true);
    host_fatal("a halted context was resumed");
}

// Inside a run this ends the run; outside one it records and reports the text and returns to the
// caller. An expected error skips the report but still halts.
void Simulation::model_error(std::string_view text) {
    // The message lives in the simulation: halt() abandons this frame without unwinding it.
    static constexpr std::string_view kPrefix = "model error: ";
    model_error_ = std::string(kPrefix) + std::string(text);
    if (!model_error_expected_) report_model_error(text);
    // The outcome already says "model error": the run's message is the text alone.
    if (running_ != nullptr) halt(Outcome::ModelError, std::string_view(model_error_).substr(kPrefix.size()));
}

void Simulation::model_error(std::string_view peripheral, std::string_view reg, std::string_view field,
                             std::string_view rule) {
    // Composed in the simulation rather than on this frame: the run's end abandons the frame
    // without unwinding it, so a temporary here would leak.
    model_error_rule_.assign(peripheral).append(" ").append(reg).append(".").append(field).append(": ").append(rule);
    model_error(model_error_rule_);
    // Reached when no run is active, since the call above then returns.
    host_fatal("a model error outside a run");
}

// Weak, so a program can link its own definition. The length is passed to the format because a
// string_view need not end in a zero byte.
__attribute__((weak)) void report_model_error(std::string_view message) {
    std::fprintf(stderr, "sim: model error: %.*s\n", int(message.size()), message.data());
}

std::string Simulation::context_name() const {
    // The number is the exception number, so the device's interrupt 0 shows as "ISR 16".
    if (ipsr() != 0) return "ISR " + std::to_string(ipsr());
    if (context_namer_) return context_namer_();
    return "main";
}

// ---- time and events ----------------------------------------------------------------------

namespace {
// Heap order: the earliest event (and of those due together, the first scheduled) on top.
struct Later {
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        // The standard heap functions keep the greatest element in front, so "greater" here means
        // later. For entries due at 10 with sequences 3 and 5, the one with 5 compares as later
        // and 3 comes out first.
        return a.when != b.when ? a.when > b.when : a.sequence > b.sequence;
    }
};
}  // namespace

// The action lives in a reusable slot while the heap holds a small entry naming it. The sequence
// number ties the two together: an id or heap entry whose number differs from its slot's is stale.
// A time in the past is moved up to now.
EventId Simulation::schedule_at(uint64_t when, std::function<void()> action) {
    uint32_t slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        slot = uint32_t(slots_.size());
        slots_.emplace_back();
    }
    EventId id{std::max(when, now_), ++sequence_, slot};
    slots_[slot].sequence = id.sequence;
    slots_[slot].action = std::move(action);
    queue_.push_back({id.when, id.sequence, slot});
    std::push_heap(queue_.begin(), queue_.end(), Later{});
    return id;
}

// Cancelling an event that already ran, or whose slot has been reused, only clears the id, because
// the sequence no longer matches. The heap entry stays behind as a dead one until drop_cancelled()
// removes it.
void Simulation::cancel(EventId& id) {
    if (id.valid() && id.slot < slots_.size() && slots_[id.slot].sequence == id.sequence) {
        Slot& slot = slots_[id.slot];
        slot.sequence = 0;
        slot.action = nullptr;
        free_slots_.push_back(id.slot);
        ++cancelled_queued_;
        drop_cancelled();
    }
    id = {};
}

// Keeps the front of the queue a live event, which next_event_time() and advance_to() rely on.
// Dead entries deeper down may stay.
void Simulation::drop_cancelled() {
    if (cancelled_queued_ == 0) return;
    // Many cancelled entries (timeouts re-armed again and again): the heap is rebuilt without them.
    if (cancelled_queued_ > 64 && cancelled_queued_ * 2 > queue_.size()) {
        std::erase_if(queue_, [this](const Queued& q) { return slots_[q.slot].sequence != q.sequence; });
        std::make_heap(queue_.begin(), queue_.end(), Later{});
        cancelled_queued_ = 0;
        return;
    }
    while (!queue_.empty() && slots_[queue_.front().slot].sequence != queue_.front().sequence) {
        std::pop_heap(queue_.begin(), queue_.end(), Later{});
        queue_.pop_back();
        --cancelled_queued_;
    }
}

void Simulation::pop_event() {
    std::pop_heap(queue_.begin(), queue_.end(), Later{});
    queue_.pop_back();
    drop_cancelled();
}

uint64_t Simulation::next_event_time() const { return queue_.empty() ? kNever : queue_.front().when; }


// Counts processor register accesses made at one and the same device time. The first access after
// time has moved restarts the count; going beyond kLivelockAccesses ends the run, since a loop
// that only reads or writes these registers would not let an event fall due.
void Simulation::note_core_access() {
    if (now_ != stall_time_) {
        stall_time_ = now_;
        stalled_accesses_ = 0;
    } else if (++stalled_accesses_ > kLivelockAccesses) {
        halt(Outcome::Livelock, "no device time passes: a spin nothing can end (interrupts masked?)");
    }
}

// Runs each event due up to `when` with now_ set to its due time, earliest first, and takes
// interrupts after each. Actions and handlers may advance time themselves, so now_ is combined
// with max() and does not go backwards.
void Simulation::advance_to(uint64_t when) {
    for (;;) {
        const Queued* next = queue_.empty() ? nullptr : &queue_.front();
        // True when the limit comes before the next event, by time and then by sequence.
        if (limit_event_.valid() && (next == nullptr || Later{}(*next, limit_event_))) {
            if (limit_event_.when > when) break;
            now_ = std::max(now_, limit_event_.when);
            limit_event_ = {};
            halt(Outcome::TimeLimit, "device time limit reached");
        }
        if (next == nullptr || next->when > when) break;
        now_ = std::max(now_, next->when);
        Slot& slot = slots_[next->slot];
        // The action is moved out, its slot freed and its entry popped before it runs. It may then
        // schedule events that reuse the slot or grow the queue, and cancelling its own id does
        // nothing. `next` points into the queue and is invalid after the pop.
        auto action = std::move(slot.action);
        slot.action = nullptr;
        slot.sequence = 0;
        free_slots_.push_back(next->slot);
        pop_event();
        action();
        check_interrupts();
    }
    now_ = std::max(now_, when);
}

// ---- bus ----------------------------------------------------------------------------------

namespace {
// A marker for a page with more than one model. It is compared and not dereferenced; such
// addresses go through search_mappings().
Model* const kSharedPage = reinterpret_cast<Model*>(uintptr_t(1));
}  // namespace

const Simulation::Page Simulation::kUnmappedPage{};
// The address of a private object serves as a marker distinct from null and from a caller's table,
// so a page with mixed checks still reaches check_access().
const void* const Simulation::kSharedChecks = &kUnmappedPage;

// Two-level table: the top level is sized on first use and a region's pages are allocated when
// first mapped, so untouched address space costs one pointer per region.
Simulation::Page& Simulation::page_slot(uint64_t page) {
    if (regions_.empty()) regions_.resize(size_t(1) << (32 - kRegionBits));
    auto& region = regions_[page >> (kRegionBits - kPageBits)];
    if (!region) region = std::make_unique<Page[]>(kPagesPerRegion);  // value-initialised: unmapped
    return region[page & (kPagesPerRegion - 1)];
}

void Simulation::map(uint32_t base, uint32_t size, Model* model) {
    mappings_.push_back({base, size, model});
    // The end is 64 bits wide so that a range reaching the top of the address space does not wrap:
    // 0xFFFFF000 plus 0x1000 gives 0x100000000.
    const uint64_t end = uint64_t(base) + size;
    for (uint64_t page = base >> kPageBits; page << kPageBits < end; ++page) {
        Model*& slot = page_slot(page).model;
        // A page keeps a direct model pointer while one model owns it. A second model turns it
        // into a shared page, and it stays shared from then on.
        slot = slot == nullptr || slot == model ? model : kSharedPage;
    }
}

void Simulation::map_storage(uint32_t base, uint32_t size, Model* model) {
    map(base, size, model);
    storage_.push_back({base, size, model});
}

bool Simulation::storage(uint32_t address) const {
    for (const Mapping& m : storage_) {
        // Subtracting the base after the first comparison avoids computing base plus size, which
        // could overflow 32 bits.
        if (address >= m.base && address - m.base < m.size) return true;
    }
    return false;
}

void Simulation::set_access_checks(uint32_t base, uint32_t end, const void* checks) {
    for (uint64_t page = base >> kPageBits; page << kPageBits < end; ++page) {
        const void*& slot = page_slot(page).checks;
        slot = slot == nullptr || slot == checks ? checks : kSharedChecks;
    }
}

const Simulation::Page& Simulation::page_at(uint32_t address) const {
    if (regions_.empty()) return kUnmappedPage;
    const auto& region = regions_[address >> kRegionBits];
    if (!region) return kUnmappedPage;
    return region[(address >> kPageBits) & (kPagesPerRegion - 1)];
}

Model* Simulation::model_at(uint32_t address) const {
    Model* model = page_at(address).model;
    return model == kSharedPage ? search_mappings(address) : model;
}

// Where mappings overlap, the one registered first wins. A hole inside a shared page gives null,
// which the bus treats as unmapped.
Model* Simulation::search_mappings(uint32_t address) const {
    for (const Mapping& m : mappings_) {
        if (address >= m.base && address - m.base < m.size) return m.model;
    }
    return nullptr;
}

// Does not return: if the handler comes back, or there is none, the run ends as a crash. The bus
// functions depend on this, as they use the model pointer right after the call.
void Simulation::bus_fault(uint32_t address, const char* access) {
    core_->record_bus_fault(address);
    // A precise bus fault is taken at once; masked or disabled, it escalates to HardFault.
    const int bus_fault = 16 + BusFault_IRQn;
    const int hard_fault = 16 + HardFault_IRQn;
    // BusFault needs to be enabled, unmasked and more urgent than the current execution priority;
    // failing one of these, HardFault is delivered instead.
    const bool bus_fault_taken = core_->bus_fault_enabled() && primask_ == 0 && priority_[bus_fault] < execution_priority();
    const int exception = bus_fault_taken ? bus_fault : hard_fault;
    if (vectors_[exception] != nullptr) deliver(exception);
    char text[48];
    std::snprintf(text, sizeof text, "BusFault: %s at 0x%08X", access, address);
    halt(Outcome::Crash, text);
}

// Follows the same path as bus_fault(), with MemManage in place of BusFault, and does not return
// either.
void Simulation::memory_fault(uint32_t address) {
    core_->record_memmanage_fault(address);
    const int memmanage = 16 + MemoryManagement_IRQn;
    const int hard_fault = 16 + HardFault_IRQn;
    const bool taken = core_->memmanage_enabled() && primask_ == 0 && priority_[memmanage] < execution_priority();
    const int exception = taken ? memmanage : hard_fault;
    if (vectors_[exception] != nullptr) deliver(exception);
    char text[48];
    std::snprintf(text, sizeof text, "MemManage: access at 0x%08X", address);
    halt(Outcome::Crash, text);
}

namespace {

// A firmware pointer below this is a null pointer with an offset: the device's memory protection
// keeps the region out of reach.
constexpr uintptr_t kNullRegion = 0x100000;

// The handlers in place before ours (the default, or a sanitizer's that reports host faults).
struct sigaction previous_segv {};
struct sigaction previous_bus {};

// Faults of the running firmware in the null region become the device's MemManage fault instead
// of ending the host process; anything else goes back to the previous handler (a real host fault).
void on_host_fault(int signal, siginfo_t* info, void*) {
    Simulation* s = Simulation::current();
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    // memory_fault() leaves through a handler or a halt, so execution continues below only for
    // faults that are not the firmware's.
    if (s != nullptr && s->running() && address < kNullRegion) s->memory_fault(uint32_t(address));
    sigaction(signal, signal == SIGSEGV ? &previous_segv : &previous_bus, nullptr);
    // Returning re-runs the access, which now reaches the previous handler.
}

// Installed once per process. A second installation would save our own handler as the previous
// one, and a real host fault would then loop back to it.
void install_fault_handler() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action {};
    action.sa_sigaction = on_host_fault;
    // SA_NODEFER: the handler never returns for a firmware fault (the run ends by switching to
    // the host's context), so the signal must not stay blocked.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_segv);
    sigaction(SIGBUS, &action, &previous_bus);
}

}  // namespace

uint32_t Simulation::bus_read(uint32_t address, unsigned size) {
    const Page& page = page_at(address);
    Model* model = page.model == kSharedPage ? search_mappings(address) : page.model;
    if (model == nullptr) bus_fault(address, "read");
    // Checks come before the model is touched, because a read can have side effects in a model.
    if (page.checks != nullptr) check_access(page.checks, address, size, false, 0);
    const uint32_t value = model->read(address, size);
    // The cost is charged after the read, so nothing that happens during it can change the
    // returned value.
    consume(kBusAccessCycles);
    return value;
}

void Simulation::bus_write(uint32_t address, unsigned size, uint32_t value) {
    const Page& page = page_at(address);
    Model* model = page.model == kSharedPage ? search_mappings(address) : page.model;
    if (model == nullptr) bus_fault(address, "write");
    // The observer sees the write before the access checks and the model do, including one the
    // checks go on to reject.
    if (write_observer_) write_observer_(address, value);
    if (page.checks != nullptr) check_access(page.checks, address, size, true, value);
    model->write(address, size, value);
    consume(kBusAccessCycles);
}

// Splits a value into 32-bit writes, low word first. With size 8, 0x1122334455667788 writes
// 0x55667788 at the address and 0x11223344 four bytes on; other sizes make a single 4-byte write.
void Model::write_memory(uint32_t address, unsigned size, uint64_t value) {
    write(address, 4, uint32_t(value));
    if (size == 8) write(address + 4, 4, uint32_t(value >> 32));
}

// Takes a device address and bypasses the write observer and the access checks. The bus cost is
// one access whatever the size.
void Simulation::bus_write_memory(uint32_t address, unsigned size, uint64_t value) {
    Model* model = model_at(address);
    if (model == nullptr) bus_fault(address, "write");
    model->write_memory(address, size, value);
    consume(kBusAccessCycles);
}

// ---- processor core -----------------------------------------------------------------------

void Simulation::set_vector(int exception, Handler handler) { vectors_[exception] = handler; }

// The flag, the count and the list change together here and in clear_pending_here(). An exception
// already pending is ignored, so the list holds it once. Nothing is delivered; that is left to the
// caller.
void Simulation::mark_pending(int exception) {
    if (exception <= 0 || exception >= kExceptionCount || pending_[exception]) return;
    pending_[exception] = true;
    pending_count_++;
    pending_list_.push_back(exception);
}

// Hands asserted lines and pending exceptions over to the attached core, which answers the
// interrupt API from then on. The local list is emptied with clear_pending_here(), because
// clear_pending() would now go to the core and the loop would not end.
void Simulation::attach_core(ExceptionState* core) {
    cpu_ = core;
    for (int e = 16; e < kExceptionCount; ++e) {
        if (line_level_[e]) core->set_line_level(e, true);
    }
    for (int e : pending_list_) core->set_pending(e, true);
    while (!pending_list_.empty()) clear_pending_here(pending_list_.back());
}

// When called from running firmware, the handler may already have run by the time this returns.
void Simulation::set_pending(int exception) {
    if (cpu_) return cpu_->set_pending(exception, true);
    mark_pending(exception);
    check_interrupts();
}

void Simulation::clear_pending(int exception) {
    if (cpu_) return cpu_->set_pending(exception, false);
    clear_pending_here(exception);
}

void Simulation::clear_pending_here(int exception) {
    if (exception <= 0 || exception >= kExceptionCount || !pending_[exception]) return;
    pending_[exception] = false;
    pending_count_--;
    pending_list_.erase(std::find(pending_list_.begin(), pending_list_.end(), exception));
}

void Simulation::set_enabled(int exception, bool enabled) {
    if (exception < 16 || exception >= kExceptionCount) return;
    if (cpu_) return cpu_->set_enabled(exception, enabled);
    // Disabling leaves a pending exception pending; it is taken once enabled again.
    enabled_[exception] = enabled;
    if (enabled) check_interrupts();
}

void Simulation::set_priority(int exception, uint8_t priority) {
    // Reset, NMI and HardFault have fixed priorities.
    if (exception < 4 || exception >= kExceptionCount) return;
    if (cpu_) return cpu_->set_priority(exception, priority);
    priority_[exception] = priority & 0xF0;  // 4 implemented bits
    check_interrupts();
}

void Simulation::set_line_level(int exception, bool asserted) {
    if (cpu_) return cpu_->set_line_level(exception, asserted);
    line_level_[exception] = asserted;
    // A line raised while its handler is active is not made pending here; deliver() looks at the
    // level again when the handler returns. Lowering a line does not clear a pending state already
    // set.
    if (asserted && !is_active(exception)) set_pending(exception);
}

bool Simulation::is_active(int exception) const {
    if (cpu_) return cpu_->is_active(exception);
    return std::find(active_.begin(), active_.end(), exception) != active_.end();
}

void Simulation::set_primask(uint32_t value) {
    primask_ = value & 1u;
    // Interrupts held back while masked are taken here, before the call returns to the firmware.
    if (primask_ == 0) check_interrupts();
}

void Simulation::set_basepri(uint32_t value) {
    // Zero means no masking. The low four bits are dropped, so 0x0F also ends up as no masking.
    basepri_ = value & 0xF0u;
    check_interrupts();
}

// The most urgent of the active handlers and BASEPRI. An active handler at 0x40 with BASEPRI 0x20
// gives 0x20; with neither, the result is 256.
int Simulation::execution_priority_ignoring_primask() const {
    int level = kThreadPriority;
    for (int e : active_) level = std::min(level, priority_[e]);
    if (basepri_ != 0) level = std::min(level, int(basepri_));
    return level;
}

int Simulation::execution_priority() const {
    // PRIMASK acts as priority 0, so a pending exception needs a negative priority to be taken.
    return primask_ ? std::min(0, execution_priority_ignoring_primask()) : execution_priority_ignoring_primask();
}

// Returns -1 when nothing qualifies. The comparison with `below` is strict, so an exception does
// not preempt a handler of its own priority: at level 0x20 a pending 0x20 waits while 0x10 is
// taken.
int Simulation::best_pending(int below) const {
    int best = -1;
    for (int e : pending_list_) {
        // Equal priorities: the lower exception number first, as the NVIC orders them.
        const bool better = best < 0 || priority_[e] < priority_[best] || (priority_[e] == priority_[best] && e < best);
        if (enabled_[e] && priority_[e] < below && better) best = e;
    }
    return best;
}

void Simulation::check_interrupts() {
    // Most calls (every BASEPRI or PRIMASK change of a critical section) find nothing pending.
    if (!in_run_ || running_ == nullptr || pending_list_.empty()) return;
    // The choice is made afresh after each handler, which may have raised, cleared or
    // reprioritised others.
    for (;;) {
        const int e = best_pending(execution_priority());
        if (e < 0) return;
        deliver(e);
    }
}

// Runs the handler as a nested call. If 20 is taken in thread mode and 18 preempts it, IPSR goes
// 0, 20, 18, 20, 0. The saved value is a local, so it stays with the interrupted fiber even if the
// handler switches to another one.
void Simulation::deliver(int exception) {
    // Cleared before the handler runs, so a request arriving during it is kept for another round.
    clear_pending(exception);
    interrupts_taken_++;
    active_.push_back(exception);
    const uint32_t interrupted = ipsr_;
    ipsr_ = uint32_t(exception);
    Handler handler = vectors_[exception];
    if (handler == nullptr) {
        char text[40];
        std::snprintf(text, sizeof text, "unhandled exception %d", exception);
        halt(Outcome::Crash, text);
    }
    handler();
    // After a context switch inside the handler this runs on the resumed context, whose own
    // exception entry is the one on top.
    const int returning = active_.back();
    active_.pop_back();
    ipsr_ = interrupted;
    // Taken by the delivery loop this handler was called from, not recursively.
    if (line_level_[returning]) mark_pending(returning);
}

void Simulation::set_core_hz(uint32_t hz) {
    if (hz == 0 || hz > kCpuHz) halt(Outcome::Crash, "core clock outside 1 Hz..160 MHz");
    // Must come before the new rate is stored, while core_hz_ still holds the old one.
    core_->rebase_clock();
    core_hz_ = hz;
}

// Moves time to the next event or by max_cycles, whichever is first, so a polling loop gets to
// look again after something happened. At time 100 with an event at 130 and a bound of 150, it
// advances to 130.
void Simulation::spin(uint64_t max_cycles) {
    const uint64_t next = next_event_time();
    const uint64_t bound = now_ + device_cycles(max_cycles);
    advance_to(next < bound ? next : bound);
}

void Simulation::work(uint32_t kind, uint32_t bytes) {
    // Kinds outside the cost table are free. The byte count is widened first so the product does
    // not overflow 32 bits.
    if (kind < work_costs_.size()) consume(uint64_t(bytes) * work_costs_[kind]);
}

// Wakes when an interrupt was taken since entry, or when one is pending that PRIMASK alone holds
// back, as WFI does. One kept out by BASEPRI does not wake it. The test comes before the first
// time step, so an interrupt already pending returns at once.
void Simulation::wait_for_interrupt() {
    const uint64_t taken = interrupts_taken_;
    for (;;) {
        if (interrupts_taken_ != taken) return;
        if (best_pending(execution_priority_ignoring_primask()) >= 0) return;
        const uint64_t next = next_event_time();
        if (next == kNever) halt(Outcome::DeadEnd, "every task is blocked and nothing is scheduled");
        advance_to(next);
    }
}

// ---- contexts -----------------------------------------------------------------------------

Fiber* Simulation::create_fiber(std::function<void()> entry) {
    // The simulation owns the fiber. The returned pointer survives growth of the vector and is
    // valid until the fiber is reaped or the run ends.
    fibers_.push_back(std::make_unique<Fiber>(std::move(entry)));
    return fibers_.back().get();
}

// A fiber that releases itself cannot be destroyed while it runs on its own stack; it stays on the
// list until another context reaps it.
void Simulation::release_fiber(Fiber* fiber) {
    if (fiber != nullptr) released_.push_back(fiber);
    if (fiber != running_) reap_fibers();
}

void Simulation::reap_fibers() {
    for (auto it = released_.begin(); it != released_.end();) {
        if (*it == running_) {
            ++it;
            continue;
        }
        Fiber* dead = *it;
        it = released_.erase(it);
        std::erase_if(fibers_, [dead](const std::unique_ptr<Fiber>& f) { return f.get() == dead; });
    }
}

void Simulation::switch_to(Fiber* next) {
    Fiber* from = running_;
    if (from == next || next == nullptr) return;
    // Decided before the switch: a released fiber is left for good, while others come back to the
    // line after the switch when they are next resumed.
    const bool abandon = std::find(released_.begin(), released_.end(), from) != released_.end();
    running_ = next;
    context_switches_++;
    from->switch_to(*next, abandon);
    // Runs on the resumed fiber, possibly much later, and frees a released fiber that switched
    // here.
    reap_fibers();
}

// For the start of a fiber, which may have been switched to from inside a handler. It drops the
// active exceptions as an exception return would, then takes what they held back. A new fiber does
// not pass through the end of switch_to(), so released ones are reaped here too.
void Simulation::enter_thread_mode() {
    active_.clear();
    ipsr_ = 0;
    reap_fibers();
    check_interrupts();
}

}  // namespace sim

// ---- the firmware's side of the core and the bus -------------------------------------------

namespace {
sim::Simulation& sim_or_die() {
    sim::Simulation* s = sim::Simulation::current();
    if (s == nullptr) sim::host_fatal_outside_run();
    return *s;
}

// A range of host memory standing for a register block, with the device address of its first byte.
struct HostBlock {
    const char* host;
    unsigned size;
    uint32_t base;
};
// The block the last lookup hit (forgotten whenever a block is added).
const HostBlock*& last_host_block() {
    // Points into the vector below, whose elements move on insertion. That is why adding a block
    // must clear it.
    static const HostBlock* last = nullptr;
    return last;
}

std::vector<HostBlock>& host_blocks() {
    // Created on first use, so blocks can be registered from static initialisers in any order.
    static std::vector<HostBlock> blocks;
    return blocks;
}

// The blocks are kept sorted by host address: a lookup is the last block hit, else a binary search.
uint32_t device_address(const volatile void* reg) {
    const char* p = const_cast<const char*>(static_cast<const volatile char*>(reg));
    const HostBlock*& last = last_host_block();
    if (last != nullptr && p >= last->host && p < last->host + last->size) return last->base + uint32_t(p - last->host);
    const auto& blocks = host_blocks();
    auto after = std::upper_bound(blocks.begin(), blocks.end(), p,
                                  [](const char* q, const HostBlock& b) { return q < b.host; });
    // The search finds the first block starting after the pointer, so the one before it is the
    // sole candidate. With blocks at 0x1000 and 0x2000, pointer 0x1010 selects the first and
    // returns its base plus 0x10, provided that the block is longer than 0x10 bytes.
    if (after != blocks.begin()) {
        const HostBlock& b = *(after - 1);
        if (p < b.host + b.size) {
            last = &b;
            return b.base + uint32_t(p - b.host);
        }
    }
    std::fprintf(stderr, "sim: register access at %p outside every register block\n", static_cast<const void*>(p));
    std::abort();
}
}  // namespace

void sim::host_fatal_outside_run() {
    std::fprintf(stderr, "sim: the firmware touched the processor outside a simulation\n");
    std::abort();
}

extern "C" void sim_bus_map_block(const void* host, unsigned size, uint32_t device_base) {
    auto& blocks = host_blocks();
    last_host_block() = nullptr;
    const HostBlock block{static_cast<const char*>(host), size, device_base};
    // Inserting in place keeps the order the binary search needs. A block with the same host
    // address as an earlier one goes after it and is the one lookups find.
    blocks.insert(std::upper_bound(blocks.begin(), blocks.end(), block,
                                   [](const HostBlock& a, const HostBlock& b) { return a.host < b.host; }),
                  block);
}
extern "C" uint32_t sim_bus_read(const volatile void* reg, unsigned size) {
    return sim_or_die().bus_read(device_address(reg), size);
}
extern "C" void sim_bus_write(volatile void* reg, unsigned size, uint32_t value) {
    sim_or_die().bus_write(device_address(reg), size, value);
}
// The address is already a device address, so there is no host block lookup.
extern "C" void sim_bus_write_memory(uint32_t address, unsigned size, uint64_t value) {
    sim_or_die().bus_write_memory(address, size, value);
}
namespace {
// Used by the accessors of IPSR, PRIMASK and BASEPRI, so that a loop on them with no time passing
// is caught. Waiting and spinning do not need it: they move time or end the run.
sim::Simulation& core_access() {
    sim::Simulation& s = sim_or_die();
    s.note_core_access();
    return s;
}
}  // namespace
extern "C" uint32_t sim_cpu_get_ipsr(void) { return core_access().ipsr(); }
extern "C" uint32_t sim_cpu_get_primask(void) { return core_access().primask(); }
extern "C" void sim_cpu_set_primask(uint32_t value) { core_access().set_primask(value); }
extern "C" uint32_t sim_cpu_get_basepri(void) { return core_access().basepri(); }
extern "C" void sim_cpu_set_basepri(uint32_t value) { core_access().set_basepri(value); }
extern "C" void sim_cpu_wfi(void) { sim_or_die().wait_for_interrupt(); }
extern "C" void sim_cpu_spin(uint32_t max_cycles) { sim_or_die().spin(max_cycles); }
// Host code (tools, tests) calls the same data-path functions outside any run: nothing to charge.
extern "C" void sim_cpu_work(uint32_t kind, uint32_t bytes) {
    sim::Simulation* s = sim::Simulation::current();
    if (s != nullptr && s->running()) s->work(kind, bytes);
}
// The image is not started here. The run ends with the outcome Reset and the address in its
// message, and whoever called run() or resume() decides what follows.
extern "C" void sim_cpu_start_image(uint32_t vector_table) {
    char text[48];
    std::snprintf(text, sizeof text, "jump to the image at 0x%08X", unsigned(vector_table));
    sim_or_die().halt(sim::Outcome::Reset, text);
}

extern "C" void sim_cpu_bkpt(void) { sim_or_die().halt(sim::Outcome::Crash, "stopped at a breakpoint"); }
