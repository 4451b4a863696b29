// The Cortex-M33's own peripherals: the system control block (ICSR pend bits, AIRCR reset,
// handler priorities), the NVIC, the SysTick timer that drives the kernel tick, the DWT cycle
// counter and the debug control block. They are part of the simulated core.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/simulation.h"

namespace sim {

class CorePeripherals : public Model {
public:
    static constexpr uint32_t kScsBase = 0xE000E000u;
    static constexpr uint32_t kScsSize = 0x1000u;
    static constexpr uint32_t kDwtBase = 0xE0001000u;
    static constexpr uint32_t kDwtSize = 0x1000u;

    explicit CorePeripherals(Simulation& sim) : sim_(sim) {}

    uint32_t read(uint32_t address, unsigned size) override;
    void write(uint32_t address, unsigned size, uint32_t value) override;
    void reset() override;

    // Tickless sleep: lets up to `max_ticks` SysTick periods pass without their interrupts
    // (kNever: no limit), stopping early at the next other event. Returns the number of tick
    // interrupts skipped; the tick that ends a full sleep still fires normally. Ends the run as
    // a dead end when nothing at all is scheduled.
    uint64_t sleep_ticks(uint64_t max_ticks);

    // A precise data bus error at `address` (CFSR.PRECISERR, BFAR valid).
    void record_bus_fault(uint32_t address) {
        cfsr_ |= (1u << 9) | (1u << 15);
        bfar_ = address;
    }
    bool bus_fault_enabled() const { return (shcsr_ & (1u << 17)) != 0; }
    // A data access the memory protection refuses: DACCVIOL with a valid MMFAR.
    void record_memmanage_fault(uint32_t address) {
        cfsr_ |= (1u << 1) | (1u << 7);
        mmfar_ = address;
    }
    bool memmanage_enabled() const { return (shcsr_ & (1u << 16)) != 0; }
    bool mpu_enabled() const { return (mpu_ctrl_ & 1u) != 0; }

    // SysTick's period in device cycles at the current core clock.
    uint64_t systick_period() const;
    // The core clock is about to change: the cycle counter keeps its count across the change.
    void rebase_clock();
    bool systick_running() const { return (systick_ctrl_ & 1u) != 0; }

private:
    uint32_t read_scs(uint32_t offset, unsigned size);
    void write_scs(uint32_t offset, unsigned size, uint32_t value);
    void systick_start();
    uint32_t systick_value() const;
    void systick_fire();

    Simulation& sim_;
    // SysTick
    // MPU. Read-only regions small enough to be stack guards are watched: their bytes are kept
    // when armed and compared when the region is moved or disarmed, so a store into a guard ends
    // the run with the memory-management fault the device would have taken.
    struct MpuRegion {
        uint32_t rbar = 0, rlar = 0;
        std::vector<uint8_t> snapshot;
    };
    static constexpr uint32_t kMpuRegions = 8;
    static constexpr uint32_t kWatchedGuardBytes = 256;
    void mpu_write(uint32_t offset, uint32_t value);
    void check_guard(MpuRegion& region);
    void arm_guard(MpuRegion& region);
    MpuRegion mpu_[kMpuRegions];
    uint32_t mpu_ctrl_ = 0, mpu_rnr_ = 0, mair_[2] = {0, 0};
    uint32_t systick_ctrl_ = 0;
    uint32_t load_ = 0;
    EventId tick_event_;
    uint32_t held_ = 0;  // the counter while stopped: it keeps its value, and counts on from it
    // DWT
    uint32_t dwt_ctrl_ = 0;
    // While enabled CYCCNT = base + core cycles since base_time (at the current core clock).
    uint32_t cyccnt_base_ = 0;
    uint64_t cyccnt_base_time_ = 0;
    uint32_t cyccnt() const;
    // SCB / debug
    uint32_t aircr_ = 0;
    uint32_t scr_ = 0;
    uint32_t ccr_ = 0;
    uint32_t shcsr_ = 0;
    uint32_t cfsr_ = 0;
    uint32_t hfsr_ = 0;
    uint32_t mmfar_ = 0;
    uint32_t bfar_ = 0;
    uint32_t vtor_ = 0;
    uint32_t demcr_ = 0;
};

}  // namespace sim
