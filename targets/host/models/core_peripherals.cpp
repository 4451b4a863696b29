#include "models/core_peripherals.h"

#include <algorithm>

#include "stm32u5/core_cm33.h"

namespace sim {
namespace {
constexpr int kPendSV = 16 + PendSV_IRQn;
constexpr int kSysTick = 16 + SysTick_IRQn;
constexpr uint32_t kCpuId = 0x410FD214u;  // Arm Cortex-M33 r0p4

// Offsets inside the system control space.
constexpr uint32_t kSysTickCtrl = 0x010, kSysTickLoad = 0x014, kSysTickVal = 0x018, kSysTickCalib = 0x01C;
constexpr uint32_t kNvicIser = 0x100, kNvicIcer = 0x180, kNvicIspr = 0x200, kNvicIcpr = 0x280;
constexpr uint32_t kNvicIabr = 0x300, kNvicIpr = 0x400, kNvicIprEnd = 0x400 + 496, kNvicStir = 0xF00;
constexpr uint32_t kScbCpuid = 0xD00, kScbIcsr = 0xD04, kScbVtor = 0xD08, kScbAircr = 0xD0C, kScbScr = 0xD10;
constexpr uint32_t kScbCcr = 0xD14, kScbShpr = 0xD18, kScbShprEnd = 0xD24, kScbShcsr = 0xD24;
constexpr uint32_t kScbCfsr = 0xD28, kScbHfsr = 0xD2C, kScbMmfar = 0xD34, kScbBfar = 0xD38;
constexpr uint32_t kDhcsr = 0xDF0, kDemcr = 0xDFC;
constexpr uint32_t kMpuType = 0xD90, kMpuCtrl = 0xD94, kMpuRnr = 0xD98, kMpuRbar = 0xD9C, kMpuRlar = 0xDA0;
constexpr uint32_t kMpuMair0 = 0xDC0, kMpuMair1 = 0xDC4;

constexpr int kFirstIrq = 16;
}  // namespace

void CorePeripherals::reset() {
    systick_ctrl_ = 0;
    load_ = 0;
    held_ = 0;
    tick_event_ = {};
    dwt_ctrl_ = 0;
    cyccnt_base_ = 0;
    cyccnt_base_time_ = 0;
    aircr_ = scr_ = ccr_ = shcsr_ = cfsr_ = hfsr_ = mmfar_ = bfar_ = vtor_ = demcr_ = 0;
    for (MpuRegion& region : mpu_) region = {};
    mpu_ctrl_ = mpu_rnr_ = mair_[0] = mair_[1] = 0;
}

__attribute__((no_sanitize_address)) void CorePeripherals::arm_guard(MpuRegion& region) {
    region.snapshot.clear();
    if ((region.rlar & 1u) == 0 || ((region.rbar >> 1) & 2u) == 0) return;  // disabled, or writable
    const uint32_t base = region.rbar & ~31u;
    const uint32_t limit = (region.rlar & ~31u) + 32;
    if (base < 0x100000u || limit <= base || limit - base > kWatchedGuardBytes) return;
    const auto* bytes = reinterpret_cast<const volatile uint8_t*>(uintptr_t(base));
    // Armed on every task switch: one allocation, then the bytes (volatile reads: the guard
    // may be poisoned for the sanitizer, so no library copy).
    region.snapshot.resize(limit - base);
    for (uint32_t i = 0; i < limit - base; ++i) region.snapshot[i] = uint8_t(bytes[i]);
}

__attribute__((no_sanitize_address)) void CorePeripherals::check_guard(MpuRegion& region) {
    if (region.snapshot.empty() || !mpu_enabled()) return;
    const uint32_t base = region.rbar & ~31u;
    const auto* bytes = reinterpret_cast<const volatile uint8_t*>(uintptr_t(base));
    for (uint32_t i = 0; i < region.snapshot.size(); ++i) {
        if (bytes[i] != region.snapshot[i]) {
            region.snapshot.clear();
            sim_.memory_fault(base + i);
        }
    }
}

void CorePeripherals::mpu_write(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kMpuCtrl: mpu_ctrl_ = value & 7u; break;
        case kMpuRnr: mpu_rnr_ = value % kMpuRegions; break;
        case kMpuRbar:
        case kMpuRlar: {
            MpuRegion& region = mpu_[mpu_rnr_];
            check_guard(region);
            (offset == kMpuRbar ? region.rbar : region.rlar) = value;
            arm_guard(region);
            break;
        }
        case kMpuMair0: mair_[0] = value; break;
        case kMpuMair1: mair_[1] = value; break;
        default: break;
    }
}

uint32_t CorePeripherals::read(uint32_t address, unsigned size) {
    if (address >= kDwtBase && address < kDwtBase + kDwtSize) {
        switch (address - kDwtBase) {
            case 0x0: return dwt_ctrl_;
            case 0x4: return cyccnt();
            default: return 0;
        }
    }
    return read_scs(address - kScsBase, size);
}

void CorePeripherals::write(uint32_t address, unsigned size, uint32_t value) {
    if (address >= kDwtBase && address < kDwtBase + kDwtSize) {
        const uint32_t current = cyccnt();
        cyccnt_base_time_ = sim_.now();
        switch (address - kDwtBase) {
            case 0x0:
                dwt_ctrl_ = value;
                cyccnt_base_ = current;
                break;
            case 0x4: cyccnt_base_ = value; break;
            default: break;
        }
        return;
    }
    write_scs(address - kScsBase, size, value);
}

uint32_t CorePeripherals::read_scs(uint32_t offset, unsigned size) {
    if (offset >= kNvicIpr && offset < kNvicIprEnd) {
        uint32_t value = 0;
        for (unsigned i = 0; i < size; ++i) {
            value |= uint32_t(sim_.priority(kFirstIrq + int(offset - kNvicIpr + i))) << (8 * i);
        }
        return value;
    }
    if (offset >= kScbShpr && offset < kScbShprEnd) {
        uint32_t value = 0;
        for (unsigned i = 0; i < size; ++i) {
            value |= uint32_t(sim_.priority(4 + int(offset - kScbShpr + i))) << (8 * i);
        }
        return value;
    }
    auto bank = [&](uint32_t base, auto predicate) {
        const int first = kFirstIrq + int((offset - base) / 4) * 32;
        uint32_t bits = 0;
        for (int i = 0; i < 32 && first + i < Simulation::kExceptionCount; ++i) {
            if (predicate(first + i)) bits |= 1u << i;
        }
        return bits;
    };
    if (offset >= kNvicIser && offset < kNvicIser + 64) return bank(kNvicIser, [&](int e) { return sim_.is_enabled(e); });
    if (offset >= kNvicIcer && offset < kNvicIcer + 64) return bank(kNvicIcer, [&](int e) { return sim_.is_enabled(e); });
    if (offset >= kNvicIspr && offset < kNvicIspr + 64) return bank(kNvicIspr, [&](int e) { return sim_.is_pending(e); });
    if (offset >= kNvicIcpr && offset < kNvicIcpr + 64) return bank(kNvicIcpr, [&](int e) { return sim_.is_pending(e); });
    if (offset >= kNvicIabr && offset < kNvicIabr + 64) return bank(kNvicIabr, [&](int e) { return sim_.is_active(e); });
    switch (offset) {
        case kSysTickCtrl: {
            const uint32_t value = systick_ctrl_;
            systick_ctrl_ &= ~(1u << 16);  // COUNTFLAG clears on read
            return value;
        }
        case kSysTickLoad: return load_;
        case kSysTickVal: return systick_value();
        case kSysTickCalib: return uint32_t(kCyclesPerMs / 8 - 1);  // 1 ms at the external reference (HCLK/8)
        case kScbCpuid: return kCpuId;
        case kScbIcsr: {
            uint32_t value = sim_.ipsr() & 0x1FFu;
            if (sim_.is_pending(kPendSV)) value |= 1u << 28;
            if (sim_.is_pending(kSysTick)) value |= 1u << 26;
            return value;
        }
        case kScbVtor: return vtor_;
        case kScbAircr: return 0xFA050000u | (aircr_ & 0x0000FFF0u);
        case kScbScr: return scr_;
        case kScbCcr: return ccr_;
        case kScbShcsr: return shcsr_;
        case kScbCfsr: return cfsr_;
        case kScbHfsr: return hfsr_;
        case kScbMmfar: return mmfar_;
        case kScbBfar: return bfar_;
        case kDhcsr: return sim_.debugger_attached() ? 1u : 0u;
        case kMpuType: return kMpuRegions << 8;
        case kMpuCtrl: return mpu_ctrl_;
        case kMpuRnr: return mpu_rnr_;
        case kMpuRbar: return mpu_[mpu_rnr_].rbar;
        case kMpuRlar: return mpu_[mpu_rnr_].rlar;
        case kMpuMair0: return mair_[0];
        case kMpuMair1: return mair_[1];
        case kDemcr: return demcr_;
        default: return 0;
    }
}

void CorePeripherals::write_scs(uint32_t offset, unsigned size, uint32_t value) {
    if (offset >= kNvicIpr && offset < kNvicIprEnd) {
        for (unsigned i = 0; i < size; ++i) {
            sim_.set_priority(kFirstIrq + int(offset - kNvicIpr + i), uint8_t(value >> (8 * i)));
        }
        return;
    }
    if (offset >= kScbShpr && offset < kScbShprEnd) {
        for (unsigned i = 0; i < size; ++i) sim_.set_priority(4 + int(offset - kScbShpr + i), uint8_t(value >> (8 * i)));
        return;
    }
    auto for_bits = [&](uint32_t base, auto action) {
        const int first = kFirstIrq + int((offset - base) / 4) * 32;
        for (int i = 0; i < 32 && first + i < Simulation::kExceptionCount; ++i) {
            if (value & (1u << i)) action(first + i);
        }
    };
    if (offset >= kNvicIser && offset < kNvicIser + 64) return for_bits(kNvicIser, [&](int e) { sim_.set_enabled(e, true); });
    if (offset >= kNvicIcer && offset < kNvicIcer + 64) return for_bits(kNvicIcer, [&](int e) { sim_.set_enabled(e, false); });
    if (offset >= kNvicIspr && offset < kNvicIspr + 64) return for_bits(kNvicIspr, [&](int e) { sim_.set_pending(e); });
    if (offset >= kNvicIcpr && offset < kNvicIcpr + 64) return for_bits(kNvicIcpr, [&](int e) { sim_.clear_pending(e); });
    switch (offset) {
        case kNvicStir: sim_.set_pending(kFirstIrq + int(value & 0x1FFu)); break;
        case kSysTickCtrl: {
            const bool was_running = systick_running();
            const uint32_t running_value = systick_value();
            systick_ctrl_ = (systick_ctrl_ & (1u << 16)) | (value & 0x7u);
            if (!systick_running()) {
                if (was_running) held_ = running_value;
                sim_.cancel(tick_event_);
            } else if (!was_running) {
                systick_start();
            }
            break;
        }
        case kSysTickLoad: load_ = value & 0x00FFFFFFu; break;
        case kSysTickVal:
            systick_ctrl_ &= ~(1u << 16);
            held_ = 0;
            if (systick_running()) systick_start();
            break;
        case kScbIcsr:
            if (value & (1u << 27)) sim_.clear_pending(kPendSV);
            if (value & (1u << 25)) sim_.clear_pending(kSysTick);
            if (value & (1u << 28)) sim_.set_pending(kPendSV);
            if (value & (1u << 26)) sim_.set_pending(kSysTick);
            break;
        case kScbVtor: vtor_ = value & 0xFFFFFF80u; break;
        case kScbAircr:
            if ((value >> 16) != 0x05FAu) break;  // writes without the key are ignored
            aircr_ = value & 0x0000FFF0u;
            if (value & (1u << 2)) sim_.halt(Outcome::Reset, "system reset requested");
            break;
        case kScbScr: scr_ = value; break;
        case kScbCcr: ccr_ = value; break;
        case kScbShcsr: shcsr_ = value; break;
        case kScbCfsr: cfsr_ &= ~value; break;  // write one to clear
        case kScbHfsr: hfsr_ &= ~value; break;
        case kDemcr: demcr_ = value; break;
        case kMpuCtrl:
        case kMpuRnr:
        case kMpuRbar:
        case kMpuRlar:
        case kMpuMair0:
        case kMpuMair1: mpu_write(offset, value); break;
        default: break;
    }
}

uint32_t CorePeripherals::cyccnt() const {
    if ((dwt_ctrl_ & 1u) == 0) return cyccnt_base_;
    return uint32_t(cyccnt_base_ + (sim_.now() - cyccnt_base_time_) * sim_.core_hz() / kCpuHz);
}

void CorePeripherals::rebase_clock() {
    cyccnt_base_ = cyccnt();
    cyccnt_base_time_ = sim_.now();
}

uint64_t CorePeripherals::systick_period() const {
    // CLKSOURCE clear: the external reference, the core clock divided by 8.
    const uint64_t counts = uint64_t(load_ + 1) * ((systick_ctrl_ & 4u) ? 1 : 8);
    return sim_.device_cycles(counts);
}

uint32_t CorePeripherals::systick_value() const {
    if (!systick_running()) return held_;
    if (!tick_event_.valid()) return 0;
    const uint64_t left = tick_event_.when > sim_.now() ? tick_event_.when - sim_.now() : 0;
    const uint64_t counts = left * (load_ + 1) / systick_period();
    return uint32_t(counts == 0 ? 0 : counts - 1);
}

void CorePeripherals::systick_start() {
    sim_.cancel(tick_event_);
    if (load_ == 0) return;  // a zero reload value stops the counter
    // A counter stopped on its way down goes on from where it stood; from zero it reloads.
    const uint64_t first = held_ != 0 ? systick_period() * (uint64_t(held_) + 1) / (load_ + 1) : systick_period();
    held_ = 0;
    tick_event_ = sim_.schedule_at(sim_.now() + first, [this] { systick_fire(); });
}

void CorePeripherals::systick_fire() {
    const uint64_t fired_at = tick_event_.when;
    tick_event_ = sim_.schedule_at(fired_at + systick_period(), [this] { systick_fire(); });
    systick_ctrl_ |= 1u << 16;
    if (systick_ctrl_ & 2u) sim_.set_pending(kSysTick);
}

uint64_t CorePeripherals::sleep_ticks(uint64_t max_ticks) {
    if (!systick_running() || !tick_event_.valid()) {
        sim_.wait_for_interrupt();
        return 0;
    }
    const uint64_t period = systick_period();
    const uint64_t first_tick = tick_event_.when;
    sim_.cancel(tick_event_);
    const uint64_t other = sim_.next_event_time();
    const uint64_t limit = max_ticks == kNever ? kNever : first_tick + (max_ticks - 1) * period;
    const uint64_t target = std::min(limit, other);
    if (target == kNever) sim_.halt(Outcome::DeadEnd, "every task is blocked and nothing is scheduled");
    uint64_t skipped = 0;
    uint64_t next_tick = first_tick;
    if (target > first_tick) {
        skipped = (target - first_tick + period - 1) / period;
        next_tick = first_tick + skipped * period;
    }
    tick_event_ = sim_.schedule_at(next_tick, [this] { systick_fire(); });
    sim_.advance_to(target);
    return skipped;
}

}  // namespace sim
