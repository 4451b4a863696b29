// The core's system control space (0xE000E000-0xE000EFFF): the NVIC's enable, pending, active
// and priority registers, the SCB (ICSR, VTOR, AIRCR, SHPR, SHCSR, the fault status and address
// registers, CPACR, FPCCR), SysTick counting core cycles, and the MPU's registers (the Core
// enforces them). It reads and changes the exception state the Core holds; the board routes the
// space's accesses here and calls tick() when the core reaches next_event().
#pragma once

#include <cstdint>

#include "armv8m.h"

namespace armv8m {

class SystemControl {
public:
    static constexpr uint32_t kBase = 0xE000E000u;
    static constexpr uint32_t kSize = 0x1000u;
    static bool owns(uint32_t address) { return (address & ~(kSize - 1)) == kBase; }

    explicit SystemControl(Core& core) : k_(core) {}

    uint32_t read(uint32_t address, unsigned size);
    void write(uint32_t address, unsigned size, uint32_t value);
    void reset();

    // SysTick counts one per `divider` core cycles (1: the processor clock).
    void set_clock_divider(uint32_t divider) { divider_ = divider ? divider : 1; }
    // The core cycle of SysTick's next wrap (UINT64_MAX while it does not count).
    uint64_t next_event() const;
    // Time has reached next_event(): SysTick reloads and pends its exception if asked to.
    void tick();
    // AIRCR.SYSRESETREQ was written with the key.
    bool reset_requested() const { return reset_requested_; }

private:
    uint32_t read_word(uint32_t offset);
    void write_word(uint32_t offset, uint32_t value);
    uint32_t systick_value() const;

    uint64_t now() const { return k_.cycles / divider_; }

    Core& k_;
    uint32_t divider_ = 1;
    uint32_t systick_csr_ = 0, systick_rvr_ = 0;
    uint64_t systick_zero_ = 0;    // while counting: a cycle at which the counter was (or will be) zero
    uint32_t systick_frozen_ = 0;  // the counter while stopped
    bool countflag_ = false;
    uint32_t mpu_rnr_ = 0, mair_[2] = {};
    uint32_t scr_ = 0, demcr_ = 0;
    bool reset_requested_ = false;
};

}  // namespace armv8m
