#include "sim/image_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/device_ram.h"
#include "stm32u5/stm32u5xx.h"

namespace sim {
namespace {

// Instructions per turn of the run loop: the core returns earlier for anything the loop handles.
constexpr uint64_t kSlice = 1u << 20;
// Device time an interrupt may stay pending while the core keeps it out (PRIMASK, BASEPRI, a
// handler that never returns) before the run ends as a livelock: working firmware never masks
// for anywhere near this long, a spin with interrupts masked never ends.
constexpr uint64_t kLivelockCycles = 2000 * kCyclesPerMs;
// Instructions between two samples of the profile.
constexpr uint64_t kProfileSlice = 64;
// The STM32U5's NVIC implements 4 priority bits.
constexpr uint8_t kImplementedPriorityBits = 0xF0;
constexpr int kExceptions = armv8m::Core::kExceptions;

bool valid(int exception) { return exception > 0 && exception < kExceptions; }

std::string hex(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(value));
    return text;
}

// The device RAM is mapped at its device addresses in this process: the image's words are read
// where the core wrote them.
uint32_t ram_word(uint32_t address) {
    if (!device_ram_contains(address) || !device_ram_contains(address + 3u)) return 0;
    uint32_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(uintptr_t(address)), sizeof value);
    return value;
}

// A text the image keeps in its RAM, up to its terminator (at most `limit` characters).
std::string ram_text(uint32_t address, size_t limit = 200) {
    std::string text;
    for (uint32_t a = address; text.size() < limit && device_ram_contains(a); ++a) {
        const char c = *reinterpret_cast<const char*>(uintptr_t(a));
        if (c == '\0') break;
        text += c;
    }
    return text;
}

}  // namespace

ImageCore::ImageCore(Simulation& simulation, const ElfImage& image)
    : sim_(simulation), image_(image), core_(*this), scs_(core_) {
    core_.map_memory(SRAM_BASE, SRAM_SIZE, reinterpret_cast<uint8_t*>(uintptr_t(SRAM_BASE)));
    // The flash model keeps a read-only view of the flash at its device address: loads read it
    // there, stores go on to the bus (the controller's programming).
    core_.map_memory(FLASH_BASE, FLASH_MAX_SIZE, reinterpret_cast<uint8_t*>(uintptr_t(FLASH_BASE)), true);
    core_.priority_mask = kImplementedPriorityBits;
    if (const ElfSymbol* s = image.symbol("pcPortHaltReason")) halt_reason_ = s->address;
    if (const ElfSymbol* s = image.symbol("pxCurrentTCB")) current_task_ = s->address;
    if (const ElfSymbol* s = image.symbol("ulTaskDebugLayout")) task_layout_ = s->address;
}

void ImageCore::boot() {
    sim_.attach_core(this);
    sim_.set_context_namer([this] { return task_name(); });
    // The device RAM was cleared at the run's start: the image's bytes, the rest of each segment
    // (its statics) stays zero.
    for (const ElfSegment& segment : image_.segments) {
        std::memcpy(reinterpret_cast<void*>(uintptr_t(segment.address)), segment.bytes.data(), segment.bytes.size());
    }
    const uint32_t vector_table = image_.segments.front().address;
    scs_.reset();
    core_.cycles = core_.instructions = 0;
    charged_ = remainder_ = 0;
    blocked_since_ = kNever;
    try {
        core_.reset(vector_table);
    } catch (const armv8m::Core::Fault&) {
        end(Outcome::Crash, "the image's vector table at " + hex(vector_table) + " cannot be read");
    }
    plan_event();
    for (;;) {
        const uint64_t before = core_.cycles;
        const armv8m::Stop stop = core_.run(profile_ ? kProfileSlice : kSlice);
        if (profile_ && core_.cycles > before) sample(core_.cycles - before);
        switch (stop) {
            case armv8m::Stop::None:
            case armv8m::Stop::StepLimit: break;
            case armv8m::Stop::Sleep: sleep(); break;
            case armv8m::Stop::Breakpoint:
                charge();
                end(Outcome::Crash, "stopped at a breakpoint");
            case armv8m::Stop::Lockup:
                charge();
                end(Outcome::Crash, "lockup at " + hex(core_.r[15]) + ": " + core_.lockup_reason);
            case armv8m::Stop::Address:
            case armv8m::Stop::Fault:
                charge();
                end(Outcome::Crash, "the core stopped at " + hex(core_.r[15]));
        }
    }
}

void ImageCore::end(Outcome outcome, std::string message) {
    message_ = std::move(message);
    sim_.halt(outcome, message_);
}

// ---- time ---------------------------------------------------------------------------------

void ImageCore::charge() {
    // Tail-chaining takes back part of an entry already counted: what is left is charged later.
    if (core_.cycles <= charged_) return;
    const uint64_t spent = core_.cycles - charged_;
    charged_ = core_.cycles;
    const uint64_t scaled = spent * kCpuHz + remainder_;
    remainder_ = scaled % sim_.core_hz();
    sim_.consume(scaled / sim_.core_hz());
}

void ImageCore::plan_event() {
    const uint64_t next = sim_.next_due_time();
    if (next == kNever) {
        core_.event_at = UINT64_MAX;
        return;
    }
    const uint64_t gap = next > sim_.now() ? next - sim_.now() : 0;
    core_.event_at = charged_ + (gap * sim_.core_hz() + kCpuHz - 1) / kCpuHz;
}

void ImageCore::event() {
    charge();
    const int pending = core_.best_pending();
    if (pending > 0 && core_.group_priority(pending) >= core_.execution_priority()) {
        if (blocked_since_ == kNever) blocked_since_ = sim_.now();
        if (sim_.now() - blocked_since_ > kLivelockCycles) {
            end(Outcome::Livelock, "an interrupt stayed pending for 2 s with the core keeping it out (interrupts masked?)");
        }
    } else {
        blocked_since_ = kNever;
    }
    plan_event();
}

void ImageCore::sleep() {
    charge();
    // The crash path ends in a sleep with interrupts masked and the halt reason set: the
    // processor stopped for good.
    if (halt_reason_ != 0 && core_.primask != 0) {
        const uint32_t reason = ram_word(halt_reason_);
        if (reason != 0) end(Outcome::Crash, ram_text(reason));
    }
    // The core wakes for an exception that would preempt with PRIMASK clear.
    auto woken = [this] {
        const uint32_t primask = core_.primask;
        core_.primask = 0;
        const int e = core_.best_pending();
        const bool wake = e > 0 && core_.group_priority(e) < core_.execution_priority();
        core_.primask = primask;
        return wake;
    };
    while (!woken()) {
        const uint64_t next = sim_.next_event_time();
        if (next == kNever) sim_.halt(Outcome::DeadEnd, "every task is blocked and nothing is scheduled");
        sim_.advance_to(next);
    }
    plan_event();
}

// ---- bus ----------------------------------------------------------------------------------

bool ImageCore::core_register(uint32_t address) {
    if (!armv8m::SystemControl::owns(address)) return false;
    const uint32_t offset = address & (armv8m::SystemControl::kSize - 1);
    const bool systick = offset >= 0x010 && offset < 0x020;
    const bool debug = offset >= 0xDF0 && offset < 0xE00;  // DHCSR, DCRSR, DCRDR, DEMCR
    return !systick && !debug;
}

bool ImageCore::read(uint32_t address, unsigned size, uint32_t& value) {
    if (core_register(address)) {
        charge();
        value = scs_.read(address, size);
        sim_.consume(kBusAccessCycles);
    } else {
        if (!sim_.mapped(address)) return false;  // the core takes the bus fault
        charge();
        value = sim_.bus_read(address, size);
    }
    plan_event();
    return true;
}

bool ImageCore::write(uint32_t address, unsigned size, uint32_t value) {
    if (core_register(address)) {
        charge();
        scs_.write(address, size, value);
        if (scs_.reset_requested()) end(Outcome::Reset, "system reset requested");
        sim_.consume(kBusAccessCycles);
    } else {
        if (!sim_.mapped(address)) return false;
        charge();
        if (sim_.storage(address)) {
            sim_.bus_write_memory(address, size, value);
        } else {
            sim_.bus_write(address, size, value);
        }
    }
    plan_event();
    return true;
}

// ---- exception state ----------------------------------------------------------------------

void ImageCore::set_pending(int exception, bool pending) {
    if (valid(exception)) core_.set_pending(exception, pending);
}
bool ImageCore::is_pending(int exception) const { return valid(exception) && core_.pending(exception); }
void ImageCore::set_line_level(int exception, bool asserted) {
    if (valid(exception)) core_.set_line_level(exception, asserted);
}
void ImageCore::set_enabled(int exception, bool enabled) {
    if (valid(exception)) core_.set_enabled(exception, enabled);
}
bool ImageCore::is_enabled(int exception) const { return valid(exception) && core_.enabled(exception); }
void ImageCore::set_priority(int exception, uint8_t priority) {
    if (valid(exception)) core_.set_priority(exception, priority);
}
uint8_t ImageCore::priority(int exception) const { return valid(exception) ? core_.priority(exception) : 0; }
bool ImageCore::is_active(int exception) const { return valid(exception) && core_.active(exception); }

void ImageCore::sample(uint64_t cycles) {
    const ElfSymbol* function = image_.symbol_at(core_.r[15]);
    Share& f = by_function_[function != nullptr ? function->address : 0];
    if (f.name.empty()) f.name = function != nullptr ? function->name : "(no symbol)";
    f.cycles += cycles;
    const uint32_t thread = core_.ipsr != 0 ? (core_.ipsr | 1u << 31) : current_task_ != 0 ? ram_word(current_task_) : 0;
    Share& t = by_thread_[thread];
    if (t.name.empty()) t.name = core_.ipsr != 0 ? "ISR " + std::to_string(core_.ipsr) : task_name();
    t.cycles += cycles;
}

std::string ImageCore::profile_report(size_t top) const {
    auto sorted = [](const std::map<uint32_t, Share>& shares) {
        std::vector<Share> list;
        for (const auto& [key, share] : shares) list.push_back(share);
        std::stable_sort(list.begin(), list.end(), [](const Share& a, const Share& b) { return a.cycles > b.cycles; });
        return list;
    };
    uint64_t total = 0;
    for (const auto& [key, share] : by_thread_) total += share.cycles;
    if (total == 0) return "  profile:      no cycles counted\n";
    std::string out;
    char line[160];
    std::snprintf(line, sizeof line, "  profile:      %llu core cycles sampled every %llu instructions\n",
                  static_cast<unsigned long long>(total), static_cast<unsigned long long>(kProfileSlice));
    out += line;
    for (const Share& t : sorted(by_thread_)) {
        std::snprintf(line, sizeof line, "    thread %-24s %6.2f%%  %llu cycles\n", t.name.c_str(), 100.0 * double(t.cycles) / double(total),
                      static_cast<unsigned long long>(t.cycles));
        out += line;
    }
    const std::vector<Share> functions = sorted(by_function_);
    for (size_t i = 0; i < functions.size() && i < top; ++i) {
        std::snprintf(line, sizeof line, "    %6.2f%%  %s\n", 100.0 * double(functions[i].cycles) / double(total),
                      functions[i].name.c_str());
        out += line;
    }
    return out;
}

std::string ImageCore::task_name() const {
    const uint32_t tcb = current_task_ != 0 ? ram_word(current_task_) : 0;
    if (tcb == 0 || task_layout_ == 0) return "main";
    return ram_text(tcb + ram_word(task_layout_), 32);
}

}  // namespace sim
