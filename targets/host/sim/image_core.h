// The device's own image (the ELF that goes to the device) running on the instruction-level
// Cortex-M33 core inside a Simulation, in place of the host-compiled firmware.
//
// The engine stays the one the host build runs on: device time, events, the bus with its models
// and the board's access checks. The core's loads and stores outside the device RAM go through
// Simulation::bus_read/bus_write (at the same bus cost), its cycles become device time at the core
// clock the RCC model sets, and due events run between instructions. The core holds the exception
// state (its NVIC and SCB registers: the architecture's exception entry, priorities and faults
// need it on every instruction); the simulation's interrupt API reaches it while the image runs,
// so the models' interrupts, the SysTick and the cycle counter are the host build's own.
//
// A run ends as a host run does: a model error, a power cut, the time limit or a dead end from the
// engine; a crash when the image's crash path halts the processor (with its message), a lockup
// or an unexpected breakpoint; a reset on a system reset request.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "armv8m/armv8m.h"
#include "armv8m/system_control.h"
#include "sim/elf_image.h"
#include "sim/simulation.h"

namespace sim {

class ImageCore final : public armv8m::Bus, public ExceptionState {
public:
    // `image` must outlive the core; its segments were checked against the device RAM.
    ImageCore(Simulation& simulation, const ElfImage& image);

    // The entry of a run: loads the image into the device RAM at its addresses, starts it
    // through the vector table at its start (the stack pointer and reset handler there, VTOR
    // pointing at it) as the main firmware does, and runs it until the run ends.
    [[noreturn]] void boot();

    armv8m::Core& core() { return core_; }
    const ElfImage& image() const { return image_; }

    // ---- the core's bus ----
    bool read(uint32_t address, unsigned size, uint32_t& value) override;
    bool write(uint32_t address, unsigned size, uint32_t value) override;
    void event() override;

    // ---- the exception state the simulation's interrupt API reaches ----
    void set_pending(int exception, bool pending) override;
    bool is_pending(int exception) const override;
    void set_line_level(int exception, bool asserted) override;
    void set_enabled(int exception, bool enabled) override;
    bool is_enabled(int exception) const override;
    void set_priority(int exception, uint8_t priority) override;
    uint8_t priority(int exception) const override;
    bool is_active(int exception) const override;
    uint32_t ipsr() const override { return core_.ipsr; }
    uint32_t primask() const override { return core_.primask; }
    uint32_t basepri() const override { return core_.basepri; }

    // The name of the running task as the image's kernel keeps it ("main" before the first).
    std::string task_name() const;

    // The cycle profile: from now on the core's cycles are counted by the function (the image's
    // symbols) and the thread (task or handler) they were spent in, sampled every few
    // instructions. The report lists the `top` functions and every thread, with their shares.
    void enable_profile() { profile_ = true; }
    std::string profile_report(size_t top) const;

private:
    // The core's cycles since the last call become device time (events falling due run).
    void charge();
    // The core cycle at which the simulation's next event falls due.
    void plan_event();
    // WFI or WFE: a halted image ends the run; else device time jumps to what wakes the core.
    void sleep();
    [[noreturn]] void end(Outcome outcome, std::string message);
    // Registers of the system control space the core holds (its NVIC, SCB, MPU and FP control);
    // the rest (SysTick, the debug registers) are the board's core peripherals.
    static bool core_register(uint32_t address);

    Simulation& sim_;
    const ElfImage& image_;
    armv8m::Core core_;
    armv8m::SystemControl scs_;
    uint64_t charged_ = 0;     // core cycles already turned into device time
    uint64_t remainder_ = 0;   // what the last conversion left, in device cycles times the core clock
    uint64_t blocked_since_ = kNever;  // device time since when a pending interrupt is kept out
    uint32_t halt_reason_ = 0; // the kernel's halt reason (0: the image has none)
    uint32_t current_task_ = 0, task_layout_ = 0;
    std::string message_;      // the run's end message (halt abandons the frames: it lives here)
    void sample(uint64_t cycles);
    struct Share {
        std::string name;
        uint64_t cycles = 0;
    };
    bool profile_ = false;
    std::map<uint32_t, Share> by_function_;  // by symbol address (0: no symbol)
    std::map<uint32_t, Share> by_thread_;    // by task control block, or handler number | 1 << 31
};

}  // namespace sim
