#include "system_control.h"

namespace armv8m {

namespace {
constexpr uint32_t kCpuid = 0x410FD210u;  // Arm Cortex-M33 r0p0
constexpr int kIrqLines = Core::kExceptions - kIrq0;
}  // namespace

void SystemControl::reset() {
    systick_csr_ = systick_rvr_ = 0;
    systick_zero_ = 0;
    systick_frozen_ = 0;
    countflag_ = false;
    mpu_rnr_ = 0;
    k_.mpu_ctrl = 0;
    for (int i = 0; i < 8; ++i) k_.mpu_rbar[i] = k_.mpu_rlar[i] = 0;
    k_.mpu_changed();
    mair_[0] = mair_[1] = 0;
    scr_ = demcr_ = 0;
    k_.fpdscr = 0;
    reset_requested_ = false;
}

uint32_t SystemControl::systick_value() const {
    if (!(systick_csr_ & 1)) return systick_frozen_;
    if (now() <= systick_zero_) return uint32_t(systick_zero_ - now());
    uint64_t period = uint64_t(systick_rvr_) + 1;
    return uint32_t(systick_rvr_ - ((now() - systick_zero_ - 1) % period));
}

uint64_t SystemControl::next_event() const {
    if (!(systick_csr_ & 1) || systick_rvr_ == 0) return UINT64_MAX;
    if (now() < systick_zero_) return systick_zero_ * divider_;
    uint64_t period = uint64_t(systick_rvr_) + 1;
    uint64_t since = now() - systick_zero_;
    return (systick_zero_ + (since / period + 1) * period) * divider_;
}

void SystemControl::tick() {
    if (!(systick_csr_ & 1) || systick_rvr_ == 0) return;
    uint64_t period = uint64_t(systick_rvr_) + 1;
    if (now() < systick_zero_) return;
    // The counter passed zero at least once since the last look.
    systick_zero_ += ((now() - systick_zero_) / period) * period;
    countflag_ = true;
    if (systick_csr_ & 2) k_.set_pending(kSysTick);
}

uint32_t SystemControl::read(uint32_t address, unsigned size) {
    uint32_t offset = address - kBase;
    uint32_t word = read_word(offset & ~3u);
    return (word >> (8 * (offset & 3))) & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1);
}

void SystemControl::write(uint32_t address, unsigned size, uint32_t value) {
    uint32_t offset = address - kBase;
    // Byte-addressed registers: priorities.
    if ((offset >= 0x400 && offset < 0x400 + uint32_t(kIrqLines)) || (offset >= 0xD18 && offset < 0xD24)) {
        for (unsigned i = 0; i < size; ++i) {
            uint32_t byte_offset = offset + i;
            uint8_t priority = uint8_t(value >> (8 * i));
            int exception = byte_offset >= 0xD18 ? int(byte_offset - 0xD18) + 4 : int(byte_offset - 0x400) + kIrq0;
            k_.set_priority(exception, priority);
        }
        return;
    }
    unsigned shift = 8 * (offset & 3);
    write_word(offset & ~3u, size == 4 ? value : value << shift);
}

uint32_t SystemControl::read_word(uint32_t offset) {
    if (offset >= 0x100 && offset < 0x380) {
        uint32_t group = (offset & 0x7F) / 4, kind = (offset - 0x100) / 0x80, bits = 0;
        for (int i = 0; i < 32; ++i) {
            int e = kIrq0 + int(group) * 32 + i;
            if (e >= Core::kExceptions) break;
            bool on = kind == 0 || kind == 1 ? k_.enabled(e) : kind == 2 || kind == 3 ? k_.pending(e) : k_.active(e);
            if (on) bits |= 1u << i;
        }
        return bits;
    }
    if (offset >= 0x400 && offset < 0x400 + uint32_t(kIrqLines)) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(k_.priority(kIrq0 + int(offset - 0x400) + i)) << (8 * i);
        return v;
    }
    if (offset >= 0xD18 && offset < 0xD24) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(k_.priority(int(offset - 0xD18) + 4 + i)) << (8 * i);
        return v;
    }
    switch (offset) {
    case 0x004: return uint32_t(kIrqLines / 32 - 1);  // ICTR
    case 0x010: {
        uint32_t v = systick_csr_ | (countflag_ ? 1u << 16 : 0);
        countflag_ = false;
        return v;
    }
    case 0x014: return systick_rvr_;
    case 0x018: return systick_value();
    case 0x01C: return 0;  // CALIB: no reference clock
    case 0xD00: return kCpuid;
    case 0xD04: {
        int best = k_.best_pending();
        uint32_t v = k_.ipsr & 0x1FF;
        if (best > 0) v |= uint32_t(best) << 12;
        for (int e = kIrq0; e < Core::kExceptions; ++e)
            if (k_.pending(e)) { v |= 1u << 22; break; }
        if (k_.pending(kSysTick)) v |= 1u << 26;
        if (k_.pending(kPendSv)) v |= 1u << 28;
        if (k_.pending(kNmi)) v |= 1u << 31;
        return v;
    }
    case 0xD08: return k_.vtor;
    case 0xD0C: return 0xFA050000u | (k_.prigroup << 8);
    case 0xD10: return scr_;
    case 0xD14: return k_.ccr;
    case 0xD24: {
        uint32_t v = k_.shcsr & 0x000F0000u;
        if (k_.active(kMemManage)) v |= 1u << 0;
        if (k_.active(kBusFault)) v |= 1u << 1;
        if (k_.active(kHardFault)) v |= 1u << 2;
        if (k_.active(kUsageFault)) v |= 1u << 3;
        if (k_.active(kSvCall)) v |= 1u << 7;
        if (k_.active(kPendSv)) v |= 1u << 10;
        if (k_.active(kSysTick)) v |= 1u << 11;
        if (k_.pending(kUsageFault)) v |= 1u << 12;
        if (k_.pending(kMemManage)) v |= 1u << 13;
        if (k_.pending(kBusFault)) v |= 1u << 14;
        if (k_.pending(kSvCall)) v |= 1u << 15;
        return v;
    }
    case 0xD28: return k_.cfsr;
    case 0xD2C: return k_.hfsr;
    case 0xD34: return k_.mmfar;
    case 0xD38: return k_.bfar;
    case 0xD88: return k_.cpacr;
    case 0xD90: return 8u << 8;  // MPU_TYPE: 8 regions
    case 0xD94: return k_.mpu_ctrl;
    case 0xD98: return mpu_rnr_;
    case 0xD9C: return k_.mpu_rbar[mpu_rnr_ & 7];
    case 0xDA0: return k_.mpu_rlar[mpu_rnr_ & 7];
    case 0xDA4: case 0xDAC: case 0xDB4: return k_.mpu_rbar[((mpu_rnr_ & ~3u) + (offset - 0xD9C) / 8) & 7];
    case 0xDA8: case 0xDB0: case 0xDB8: return k_.mpu_rlar[((mpu_rnr_ & ~3u) + (offset - 0xDA0) / 8) & 7];
    case 0xDC0: return mair_[0];
    case 0xDC4: return mair_[1];
    case 0xDFC: return demcr_;
    case 0xF34: return k_.fpccr;
    case 0xF38: return k_.fpcar;
    case 0xF3C: return k_.fpdscr;
    default: return 0;
    }
}

void SystemControl::write_word(uint32_t offset, uint32_t value) {
    if (offset >= 0xD94 && offset <= 0xDB8) k_.mpu_changed();
    if (offset >= 0x100 && offset < 0x300) {
        uint32_t group = (offset & 0x7F) / 4, kind = (offset - 0x100) / 0x80;
        for (int i = 0; i < 32; ++i) {
            if (!(value & (1u << i))) continue;
            int e = kIrq0 + int(group) * 32 + i;
            if (e >= Core::kExceptions) break;
            switch (kind) {
            case 0: k_.set_enabled(e, true); break;
            case 1: k_.set_enabled(e, false); break;
            case 2: k_.set_pending(e, true); break;
            default: k_.set_pending(e, false); break;
            }
        }
        return;
    }
    switch (offset) {
    case 0x010: {
        bool was_on = systick_csr_ & 1, on = value & 1;
        if (was_on && !on) systick_frozen_ = systick_value();  // a stopped counter keeps its value
        if (!was_on && on) systick_zero_ = now() + systick_frozen_;
        systick_csr_ = value & 7;
        break;
    }
    case 0x014:
        if (systick_csr_ & 1) {
            // The new reload applies from the next zero: count the current period down first.
            systick_zero_ = now() + systick_value();
        }
        systick_rvr_ = value & 0x00FFFFFFu;
        break;
    case 0x018:  // any write clears the counter and COUNTFLAG
        systick_frozen_ = 0;
        systick_zero_ = now();
        countflag_ = false;
        break;
    case 0xD04:
        if (value & (1u << 31)) k_.set_pending(kNmi);
        if (value & (1u << 28)) k_.set_pending(kPendSv);
        if (value & (1u << 27)) k_.set_pending(kPendSv, false);
        if (value & (1u << 26)) k_.set_pending(kSysTick);
        if (value & (1u << 25)) k_.set_pending(kSysTick, false);
        break;
    case 0xD08: k_.vtor = value & ~0x7Fu; break;
    case 0xD0C:
        if ((value >> 16) != 0x05FA) break;
        k_.prigroup = (value >> 8) & 7;
        if (value & (1u << 2)) reset_requested_ = true;
        break;
    case 0xD10: scr_ = value & 0x1E; break;
    case 0xD14: k_.ccr = (value & 0x71Au) | 0x201u; break;
    case 0xD24: k_.shcsr = value & 0x000F0000u; break;
    case 0xD28: k_.cfsr &= ~value; break;
    case 0xD2C: k_.hfsr &= ~value; break;
    case 0xD34: k_.mmfar = value; break;
    case 0xD38: k_.bfar = value; break;
    case 0xD88: k_.cpacr = value & 0x00F00000u; break;
    case 0xD94: k_.mpu_ctrl = value & 7; break;
    case 0xD98: mpu_rnr_ = value & 7; break;
    case 0xD9C: k_.mpu_rbar[mpu_rnr_ & 7] = value; break;
    case 0xDA0: k_.mpu_rlar[mpu_rnr_ & 7] = value; break;
    // The aliases reach the next three regions of the group RNR is in.
    case 0xDA4: case 0xDAC: case 0xDB4: k_.mpu_rbar[((mpu_rnr_ & ~3u) + (offset - 0xD9C) / 8) & 7] = value; break;
    case 0xDA8: case 0xDB0: case 0xDB8: k_.mpu_rlar[((mpu_rnr_ & ~3u) + (offset - 0xDA0) / 8) & 7] = value; break;
    case 0xDC0: mair_[0] = value; break;
    case 0xDC4: mair_[1] = value; break;
    case 0xDFC: demcr_ = value; break;
    case 0xF00: if ((value & 0x1FF) < uint32_t(kIrqLines)) k_.set_pending(kIrq0 + int(value & 0x1FF)); break;
    case 0xF34: k_.fpccr = (k_.fpccr & 1u) | (value & 0xC0000000u); break;
    case 0xF38: k_.fpcar = value & ~7u; break;
    case 0xF3C: k_.fpdscr = value & 0x07C00000u; break;
    default: break;
    }
}

}  // namespace armv8m
