// The interpreter: fetch, decode (from the Armv8-M Thumb encoding tables) and execute, with the
// memory access helpers and the exception entry and return sequences.
#include "armv8m.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "cycles.h"

namespace armv8m {

namespace {

// A mask built from 2u rather than 1u also covers a full 32-bit field: for hi 31 and lo 0 the
// shift wraps to 0 and subtracting 1 gives all ones. For example bits(0xABCD, 11, 8) shifts down
// to 0xAB and masks with 15, giving 0xB.
inline uint32_t bits(uint32_t v, int hi, int lo) { return (v >> lo) & ((2u << (hi - lo)) - 1u); }
inline uint32_t bit(uint32_t v, int b) { return (v >> b) & 1u; }
inline uint32_t ror(uint32_t v, unsigned n) {
    // Rotation counts wrap at 32, and a count of 0 returns early because the left shift by 32 - n
    // would be undefined.
    n &= 31;
    return n ? (v >> n) | (v << (32 - n)) : v;
}
// Moves the field's top bit up to bit 31, then lets the arithmetic right shift copy it back down:
// sext(0xFE, 8) becomes 0xFE000000 and then -2. The width must be 1 to 32, and bits of v above the
// field drop out.
inline int32_t sext(uint32_t v, int width) { return int32_t(v << (32 - width)) >> (32 - width); }

struct ShiftResult {
    uint32_t value;
    bool carry;
};

// Shift_C with the shift types 0 LSL, 1 LSR, 2 ASR, 3 ROR, 4 RRX.
ShiftResult shift_c(uint32_t value, int type, unsigned amount, bool carry_in) {
    // A zero amount passes value and carry through, which keeps the shifts by 32 - amount and
    // amount - 1 below in range. RRX is exempt because it moves one bit through the carry whatever
    // the amount says.
    if (type != 4 && amount == 0) return {value, carry_in};
    switch (type) {
    case 0:
        // The carry is the last bit shifted out. For 0x80000001 shifted left by 1 the value is 2
        // and the carry comes from bit 31, so it is set. Shifts of 32 and more get their own cases
        // since C++ leaves them undefined.
        if (amount < 32) return {value << amount, bool((value >> (32 - amount)) & 1)};
        if (amount == 32) return {0, bool(value & 1)};
        return {0, false};
    case 1:
        if (amount < 32) return {value >> amount, bool((value >> (amount - 1)) & 1)};
        if (amount == 32) return {0, bool(value >> 31)};
        return {0, false};
    case 2:
        if (amount < 32) return {uint32_t(int32_t(value) >> amount), bool((int32_t(value) >> (amount - 1)) & 1)};
        // From 32 places on, the sign bit fills the whole word and is the carry as well, so larger
        // amounts need no separate case.
        return {uint32_t(int32_t(value) >> 31), bool(value >> 31)};
    case 3: {
        // Only a zero amount keeps the old carry. A rotation by 32 or 64 also leaves the value
        // unchanged, yet its carry is bit 31 of the result, so the amount must not be reduced
        // before the zero test above.
        unsigned m = amount & 31;
        uint32_t result = ror(value, m);
        return {result, bool(result >> 31)};
    }
    default:  // RRX
        return {(value >> 1) | (uint32_t(carry_in) << 31), bool(value & 1)};
    }
}

// DecodeImmShift: (type, imm5) to (shift type, amount).
inline void decode_imm_shift(uint32_t type, uint32_t imm5, int& t, unsigned& n) {
    // A shift of 0 would be useless for three of the types, so the encoding reuses it: LSR and ASR
    // with imm5 of 0 mean 32 places, and ROR with 0 means RRX. Only LSL #0 is really no shift.
    switch (type) {
    case 0: t = 0; n = imm5; break;
    case 1: t = 1; n = imm5 ? imm5 : 32; break;
    case 2: t = 2; n = imm5 ? imm5 : 32; break;
    default:
        if (imm5 == 0) { t = 4; n = 1; } else { t = 3; n = imm5; }
    }
}

// ThumbExpandImm_C.
ShiftResult expand_imm(uint32_t imm12, bool carry_in, bool& valid) {
    valid = true;
    // With the two top bits clear the byte is copied in a pattern chosen by bits 9:8, and the
    // carry is left alone: 0x1AB expands to 0x00AB00AB. A zero byte in a repeating pattern is
    // reported as not valid, and the caller treats it as undefined.
    if (bits(imm12, 11, 10) == 0) {
        uint32_t b = imm12 & 0xFF;
        switch (bits(imm12, 9, 8)) {
        case 0: return {b, carry_in};
        case 1: if (!b) valid = false; return {b | (b << 16), carry_in};
        case 2: if (!b) valid = false; return {(b << 8) | (b << 24), carry_in};
        default: if (!b) valid = false; return {b | (b << 8) | (b << 16) | (b << 24), carry_in};
        }
    }
    // Otherwise the value is seven bits with an implied leading one, rotated right by 8 to 31. For
    // 0x4FF that is 0xFF rotated by 9, giving 0x7F800000 with the carry clear, since the carry
    // copies bit 31 of the result.
    uint32_t unrotated = 0x80 | (imm12 & 0x7F);
    uint32_t v = ror(unrotated, bits(imm12, 11, 7));
    return {v, bool(v >> 31)};
}

struct AddResult {
    uint32_t value;
    bool carry, overflow;
};
inline AddResult add_with_carry(uint32_t x, uint32_t y, bool carry) {
    // The sum is formed twice, unsigned for the carry and signed for the overflow. Callers
    // subtract by passing ~y with carry true, so a set carry means no borrow: 5 - 3 adds 5,
    // 0xFFFFFFFC and 1, which leaves 2 and carries out.
    uint64_t u = uint64_t(x) + uint64_t(y) + carry;
    int64_t s = int64_t(int32_t(x)) + int64_t(int32_t(y)) + carry;
    uint32_t r = uint32_t(u);
    return {r, (u >> 32) != 0, int64_t(int32_t(r)) != s};
}

inline int32_t signed_sat(int64_t v, unsigned n, bool& sat) {
    // Clamps to n signed bits, with n from 1 to 32; for n of 8 the limits are -128 and 127. The
    // flag is set on clamping and never cleared here, so one flag can collect the outcome of
    // several lanes or steps.
    int64_t hi = (int64_t(1) << (n - 1)) - 1, lo = -(int64_t(1) << (n - 1));
    if (v > hi) { sat = true; return int32_t(hi); }
    if (v < lo) { sat = true; return int32_t(lo); }
    return int32_t(v);
}
inline uint32_t unsigned_sat(int64_t v, unsigned n, bool& sat) {
    // A width of 0 is legal here and leaves 0 as the only possible result. Negative input clamps
    // to 0 and also counts as saturation.
    int64_t hi = (n == 32) ? int64_t(0xFFFFFFFFu) : (int64_t(1) << n) - 1;
    if (v > hi) { sat = true; return uint32_t(hi); }
    if (v < 0) { sat = true; return 0; }
    return uint32_t(v);
}

}  // namespace

// Thrown by the decoders for an encoding they reject. It is kept apart from Core::Fault so that
// the choice between UsageFault, HardFault and lockup is made in one place, where step_synced
// catches it.
struct Undefined {};

Core::Core(Bus& bus) : bus_(bus) {}

void Core::map_memory(uint32_t base, uint32_t size, uint8_t* host, bool read_only) {
    // Regions are whole words at least (the range checks subtract the access size from it).
    if (region_count_ < 8 && size >= 4) regions_[region_count_++] = Region{base, size, host, read_only};
}

uint32_t Core::apsr() const {
    return (uint32_t(n) << 31) | (uint32_t(z) << 30) | (uint32_t(c) << 29) | (uint32_t(v) << 28) |
           (uint32_t(q) << 27) | (ge << 16);
}
void Core::set_apsr(uint32_t value) {
    n = value >> 31 & 1;
    z = value >> 30 & 1;
    c = value >> 29 & 1;
    v = value >> 28 & 1;
    q = value >> 27 & 1;
    ge = (value >> 16) & 0xF;
}
uint32_t Core::xpsr() const {
    // The IT state is split as the architecture stores it, the low two bits at 26:25 and the upper
    // six at 15:10, and the Thumb bit is always set. exception_return takes the word apart the
    // same way, so the two must change together.
    return apsr() | (1u << 24) | ((itstate & 3) << 25) | ((itstate >> 2) << 10) | ipsr;
}

// ---- memory ----

void Core::mpu_sync() {
    // The MPU registers are plain fields that can be written from several places, so changes are
    // found by comparing them with a copy: slot 0 holds the control word, slots 1 to 8 the bases
    // and 9 to 16 the limits.
    uint32_t changed = mpu_ctrl ^ mpu_seen_[0];
    for (int i = 0; i < 8; ++i) changed |= (mpu_rbar[i] ^ mpu_seen_[1 + i]) | (mpu_rlar[i] ^ mpu_seen_[9 + i]);
    if (!changed) return;
    mpu_seen_[0] = mpu_ctrl;
    for (int i = 0; i < 8; ++i) {
        mpu_seen_[1 + i] = mpu_rbar[i];
        mpu_seen_[9 + i] = mpu_rlar[i];
    }
    // Remembered grants were worked out from the old registers, so all three kinds go. Without
    // this an access could still pass on a region that has since been closed.
    for (MpuGrant& grant : mpu_grants_) grant.valid = false;
}

// Every access asks: the last grant for this kind of access answers while the address stays in
// its range, without a call. A grant holds whatever the execution priority, since a priority that
// bypasses the MPU allows the access anyway.
inline void Core::mpu_check(uint32_t address, bool write_access, bool fetch) {
    const MpuGrant& grant = mpu_grants_[fetch ? 2 : write_access ? 1 : 0];
    // One unsigned comparison tests both ends of the range, because an address below lo wraps to a
    // huge offset. The grant must also have been given at the present privilege, since a switch to
    // unprivileged code does not clear it.
    if (grant.valid && address - grant.lo <= grant.hi - grant.lo &&
        grant.privileged == (handler_mode() || !(control & 1)))
        return;
    mpu_decide(address, write_access, fetch);
}

void Core::mpu_decide(uint32_t address, bool write_access, bool fetch) {
    if (address >= 0xE0000000u) return;  // the system space is always the default map
    bool privileged = handler_mode() || !(control & 1);
    MpuGrant& grant = mpu_grants_[fetch ? 2 : write_access ? 1 : 0];
    // With an execution priority below zero and HFNMIENA clear the access passes, but no grant is
    // recorded: the permission comes from the priority and would be wrong once the handler has
    // returned.
    if (!(mpu_ctrl & 2) && execution_priority() < 0) return;  // HardFault, NMI, FAULTMASK: HFNMIENA
    int matches = 0;
    uint32_t rbar = 0;
    // The range around the address that the same regions cover: the verdict holds throughout.
    uint32_t lo = 0, hi = 0xFFFFFFFFu;
    for (int i = 0; i < 8; ++i) {
        // Bit 0 of the limit register enables the region. Bounds are 32-byte granules, so the low
        // five bits of the base read as zeros and those of the limit as ones.
        if (!(mpu_rlar[i] & 1)) continue;
        uint32_t base = mpu_rbar[i] & ~0x1Fu, limit = mpu_rlar[i] | 0x1Fu;
        if (address >= base && address <= limit) {
            ++matches;
            rbar = mpu_rbar[i];
            lo = std::max(lo, base);
            hi = std::min(hi, limit);
        } else if (limit < address) {
            // Regions that do not contain the address still narrow the range. With regions
            // 0x0-0xFFF and 0x2000-0x2FFF, address 0x1000 matches neither, and the verdict is good
            // for 0x1000-0x1FFF. The additions and subtractions cannot wrap, since the address
            // lies beyond the bound being moved.
            lo = std::max(lo, limit + 1);
        } else if (base > address) {
            hi = std::min(hi, base - 1);
        }
    }
    bool allowed;
    if (matches == 0) allowed = privileged && (mpu_ctrl & 4);  // PRIVDEFENA: the default map
    else if (matches > 1) allowed = false;                      // overlapping regions fault
    else {
        uint32_t ap = (rbar >> 1) & 3;
        // Bit 0 of ap opens the region to unprivileged code, bit 1 makes it read-only for
        // everyone, and bit 0 of the base register forbids fetching from it.
        allowed = (privileged || (ap & 1)) && !(write_access && (ap & 2)) && !(fetch && (rbar & 1));
    }
    if (allowed) {
        // Refusals are not remembered, so a denied access comes through here each time and raises
        // its fault again.
        grant = {true, privileged, lo, hi};
        return;
    }
    // While a frame is being stacked the fault is thrown without going through fault(), because
    // take_exception catches it and does its own escalation against the exception being entered.
    if (stacking_) {
        cfsr |= 1u << 4;  // MSTKERR
        throw Fault{kMemManage};
    }
    // The frame's own accesses report what they were doing, and no fault address.
    if (unstacking_) fault(kMemManage, 1u << 3);   // MUNSTKERR
    // fault() always throws, so these tests need no else: the first that applies ends the
    // function.
    if (lazy_saving_) fault(kMemManage, 1u << 5);  // MLSPERR
    if (fetch) {
        fault(kMemManage, 1u << 0);  // IACCVIOL
    }
    // The address has to be stored before the call, which does not come back, and bit 7 of the
    // status then marks it as valid.
    mmfar = address;
    fault(kMemManage, (1u << 1) | (1u << 7));  // DACCVIOL, MMARVALID
}

namespace {
uint32_t load(const uint8_t* p, unsigned size) {
    // Copying through memcpy allows any host alignment, which matters because the guest may read
    // unaligned words. Bytes are taken in host order, so guest memory matches a little-endian
    // image on a little-endian host.
    if (size == 4) { uint32_t v; std::memcpy(&v, p, 4); return v; }
    if (size == 2) { uint16_t v; std::memcpy(&v, p, 2); return v; }
    return *p;
}
void store(uint8_t* p, unsigned size, uint32_t value) {
    if (size == 4) std::memcpy(p, &value, 4);
    else if (size == 2) { uint16_t h = uint16_t(value); std::memcpy(p, &h, 2); }
    else *p = uint8_t(value);
}
}  // namespace

const Core::Region* Core::region_at(uint32_t address, unsigned size) const {
    for (int i = 0; i < region_count_; ++i) {
        const Region& reg = regions_[i];
        // A single unsigned test rejects addresses below the base, which wrap, and accesses that
        // run over the end. In a region of 0x400000 bytes a word at offset 0x3FFFFC fits and one
        // at 0x3FFFFD does not. It relies on map_memory refusing regions under 4 bytes.
        if (address - reg.base <= reg.size - size) return &reg;
    }
    return nullptr;
}

uint32_t Core::read(uint32_t address, unsigned size) {
    // The order is permission, mapped memory, then the bus. Whatever lies outside the mapped
    // regions is offered to the bus, and its refusal becomes a precise BusFault with the address
    // in bfar, or an unstacking error when a frame is being read.
    if (mpu_ctrl & 1) mpu_check(address, false, false);
    if (const Region* reg = region_at(address, size)) return load(reg->host + (address - reg->base), size);
    uint32_t value = 0;
    if (!bus_.read(address, size, value)) {
        if (unstacking_) fault(kBusFault, 1u << 11);  // UNSTKERR
        bfar = address;
        fault(kBusFault, (1u << 9) | (1u << 15));  // PRECISERR, BFARVALID
    }
    return value;
}

void Core::write(uint32_t address, unsigned size, uint32_t value) {
    if (mpu_ctrl & 1) mpu_check(address, true, false);
    const Region* reg = region_at(address, size);
    // A read-only region does not swallow the store: it falls through to the bus, which may still
    // accept it, and otherwise the access faults like one to no memory.
    if (reg && !reg->read_only) {
        store(reg->host + (address - reg->base), size, value);
        return;
    }
    bool written = bus_.write(address, size, value);
    // Runs before the result is looked at, so that the grants already match the registers if the
    // failed store goes on to raise an exception.
    mpu_sync();  // the store may have been to the MPU
    if (!written) {
        // As in mpu_decide, a fault during stacking is thrown bare for take_exception to weigh. A
        // failed lazy save reports its own bit and leaves bfar untouched.
        if (stacking_) {
            cfsr |= 1u << 12;  // STKERR
            throw Fault{kBusFault};
        }
        if (lazy_saving_) fault(kBusFault, 1u << 13);  // LSPERR
        bfar = address;
        fault(kBusFault, (1u << 9) | (1u << 15));
    }
}

bool Core::debug_read(uint32_t address, unsigned size, uint32_t& value) {
    // Host and debugger access: no MPU check and no fault raised, so guest state such as cfsr is
    // not disturbed by a bad address. The result says whether something answered.
    if (const Region* reg = region_at(address, size)) {
        value = load(reg->host + (address - reg->base), size);
        return true;
    }
    return bus_.read(address, size, value);
}

bool Core::debug_write(uint32_t address, unsigned size, uint32_t value) {
    const Region* reg = region_at(address, size);
    // Unlike write(), a read-only region ends the attempt here and is not passed on to the bus.
    if (reg && reg->read_only) return false;
    if (reg) {
        store(reg->host + (address - reg->base), size, value);
        return true;
    }
    bool written = bus_.write(address, size, value);
    // A debugger may write the MPU registers through the bus just as the program can, so the
    // grants are brought up to date here too.
    mpu_sync();
    return written;
}

uint16_t Core::fetch16(uint32_t address) {
    if (mpu_ctrl & 1) mpu_check(address, false, true);
    // Code runs from one region for long stretches: try the last one first.
    const Region& last = regions_[fetch_region_];
    // The index test comes first because with no region mapped the remembered slot holds nothing
    // usable. Halfwords are fetched one at a time, so a 32-bit instruction may straddle two
    // regions.
    if (fetch_region_ < region_count_ && address - last.base <= last.size - 2) {
        uint16_t v;
        std::memcpy(&v, last.host + (address - last.base), 2);
        return v;
    }
    for (int i = 0; i < region_count_; ++i) {
        const Region& reg = regions_[i];
        if (address - reg.base <= reg.size - 2) {
            fetch_region_ = i;
            uint16_t v;
            std::memcpy(&v, reg.host + (address - reg.base), 2);
            return v;
        }
    }
    uint32_t value = 0;
    // A failed fetch sets its own status bit and no fault address; the stacked return address
    // already tells where it happened.
    if (!bus_.read(address, 2, value)) fault(kBusFault, 1u << 8);  // IBUSERR
    return uint16_t(value);
}

// ---- the executor ----

struct Exec {
    // One Exec lives for one instruction. Register and flag changes go straight to the core, while
    // next and cost are taken over by step_synced only when execute returns normally, so a
    // faulting instruction leaves r[15] pointing at itself.
    Core& k;
    uint32_t pc;       // address of this instruction
    uint32_t next;     // address of the next one
    unsigned cost = 1;
    bool in_it = false;  // inside an IT block (flag-setting 16-bit forms do not set flags)

    // Reading register 15 yields the instruction's address plus 4 in both the 16- and 32-bit
    // forms, so operands that may name the PC must come through here and not from k.r.
    uint32_t reg(uint32_t i) const { return i == 15 ? pc + 4 : k.r[i]; }
    // Literal loads and ADR count from a word boundary: an instruction at 0x102 sees 0x106 and
    // uses 0x104.
    uint32_t align_pc() const { return (pc + 4) & ~3u; }
    // Results that may land in SP or PC go through here. A write to 15 becomes a branch, and a
    // write to 13 drops the low two bits and is checked against the stack limit, which can throw a
    // UsageFault.
    void set(uint32_t i, uint32_t value) {
        if (i == 15) { branch(value & ~1u); return; }
        if (i == 13) { k.set_sp(value & ~3u); return; }
        k.r[i] = value;
    }
    void branch(uint32_t target) {
        // Only next changes; r[15] follows when the instruction completes. The cost is overwritten
        // as well, so instructions that charge something else, such as the table branches, set it
        // after the call.
        next = target;
        cost = kCost[int(Cost::Branch)];
    }
    // BXWritePC / LoadWritePC: interworking branch, or exception return in handler mode.
    void bx(uint32_t target) {
        // In handler mode a target with 0xFF in the top byte is an EXC_RETURN value and no
        // address. exception_return has already loaded r[15] from the frame, and copying it to
        // next keeps step_synced from overwriting it.
        if (k.handler_mode() && (target >> 24) == 0xFF) {
            k.exception_return(target);
            next = k.r[15];
            cost = kCostExceptionReturn;
            returned = true;
            return;
        }
        if (!(target & 1)) k.fault(kUsageFault, 1u << 17);  // INVSTATE
        branch(target & ~1u);
    }
    // Tells execute that the IT state now belongs to the code returned to and must not be advanced
    // for this instruction.
    bool returned = false;
    void nz(uint32_t r) { k.n = r >> 31; k.z = r == 0; }
    void nzc(uint32_t r, bool carry) { nz(r); k.c = carry; }
    void nzcv(const AddResult& a) { nz(a.value); k.c = a.carry; k.v = a.overflow; }
    [[noreturn]] void undefined() { throw Undefined{}; }

    bool cond(uint32_t c) const {
        bool r;
        // The upper three bits pick the test and the low bit inverts it, so 0 is EQ and 1 is NE.
        // Codes 14 and 15 return before the inversion, which makes both of them always true.
        switch (c >> 1) {
        case 0: r = k.z; break;
        case 1: r = k.c; break;
        case 2: r = k.n; break;
        case 3: r = k.v; break;
        case 4: r = k.c && !k.z; break;
        case 5: r = k.n == k.v; break;
        case 6: r = k.n == k.v && !k.z; break;
        default: return true;
        }
        return (c & 1) ? !r : r;
    }

    // Single loads and stores: unaligned halfwords and words are allowed unless CCR.UNALIGN_TRP.
    uint32_t load(uint32_t address, unsigned size) {
        if (size > 1 && (address & (size - 1)) && (k.ccr & (1u << 3))) k.fault(kUsageFault, 1u << 24);
        return k.read(address, size);
    }
    void store(uint32_t address, unsigned size, uint32_t value) {
        if (size > 1 && (address & (size - 1)) && (k.ccr & (1u << 3))) k.fault(kUsageFault, 1u << 24);
        k.write(address, size, value);
    }
    void check_aligned(uint32_t address, unsigned size) {
        // Multiple, dual, exclusive and acquire or release accesses need alignment whatever CCR
        // says, unlike the single loads and stores above.
        if (address & (size - 1)) k.fault(kUsageFault, 1u << 24);  // UNALIGNED
    }

    // Data processing shared by the 16- and 32-bit forms. op: the 32-bit encoding's opcode;
    // `write` false for the test and compare forms, which only set flags.
    void data_op(uint32_t op, uint32_t d, uint32_t nval, uint32_t m, bool shift_carry, bool s, bool write = true) {
        uint32_t result;
        // The logical operations take their carry from the shifter and leave V alone, while the
        // arithmetic ones set all four flags from the adder. Subtraction adds the complement: 0xD
        // is nval + ~m + 1, 0xB uses the carry in place of the 1, and 0xE swaps the operands.
        switch (op) {
        case 0x0: result = nval & m; if (s) nzc(result, shift_carry); break;
        case 0x1: result = nval & ~m; if (s) nzc(result, shift_carry); break;
        case 0x2: result = nval | m; if (s) nzc(result, shift_carry); break;
        case 0x3: result = nval | ~m; if (s) nzc(result, shift_carry); break;
        case 0x4: result = nval ^ m; if (s) nzc(result, shift_carry); break;
        case 0x8: { auto a = add_with_carry(nval, m, false); result = a.value; if (s) nzcv(a); break; }
        case 0xA: { auto a = add_with_carry(nval, m, k.c); result = a.value; if (s) nzcv(a); break; }
        case 0xB: { auto a = add_with_carry(nval, ~m, k.c); result = a.value; if (s) nzcv(a); break; }
        case 0xD: { auto a = add_with_carry(nval, ~m, true); result = a.value; if (s) nzcv(a); break; }
        case 0xE: { auto a = add_with_carry(~nval, m, true); result = a.value; if (s) nzcv(a); break; }
        default: undefined();
        }
        if (write) set(d, result);
    }

    void execute();
    void exec16(uint32_t h);
    void exec32(uint32_t h1, uint32_t h2);
    void ldst_multiple(uint32_t rn, uint32_t list, bool is_load, bool increment, bool wback);
    void dp_shifted(uint32_t h1, uint32_t h2);
    void dp_modified_imm(uint32_t h1, uint32_t h2);
    void dp_plain_imm(uint32_t h1, uint32_t h2);
    void branch_misc(uint32_t h1, uint32_t h2);
    void load_store_single(uint32_t h1, uint32_t h2);
    void ldst_dual_exclusive(uint32_t h1, uint32_t h2);
    void dp_register(uint32_t h1, uint32_t h2);
    void parallel(uint32_t h1, uint32_t h2);
    void multiply(uint32_t h1, uint32_t h2);
    void long_multiply(uint32_t h1, uint32_t h2);
    void coprocessor(uint32_t h1, uint32_t h2);
    uint32_t mrs(uint32_t sysm);
    void msr(uint32_t sysm, uint32_t mask, uint32_t value);
    void fp_enter();
};

void fp_execute(Exec& e, uint32_t h1, uint32_t h2);

void Exec::fp_enter() {
    // The order matters. Access is checked first, then a save still owed to an earlier frame is
    // made while the registers hold the old values, and only then does the current context get its
    // own FP state.
    if (((k.cpacr >> 20) & 0xF) != 0xF) k.fault(kUsageFault, 1u << 19);  // NOCP
    k.lazy_fp_save();
    if ((k.fpccr & (1u << 31)) && !(k.control & 4)) {
        // ASPEN: the context's first FP instruction gives it FP state, from the defaults.
        k.fpscr = k.fpdscr;
        k.control |= 4;
    }
    k.control |= 8;  // SFPA: the FP registers hold (secure) state
}

void Exec::ldst_multiple(uint32_t rn, uint32_t list, bool is_load, bool increment, bool wback) {
    unsigned count = __builtin_popcount(list);
    if (count == 0) undefined();
    uint32_t base = reg(rn);
    // The lowest register goes to the lowest address in both directions. PUSH of r4 and lr with SP
    // at 0x20001000 starts at 0x20000FF8 with r4, puts lr at 0x20000FFC and leaves SP at
    // 0x20000FF8.
    uint32_t address = increment ? base : base - 4 * count;
    uint32_t end_base = increment ? base + 4 * count : base - 4 * count;
    check_aligned(address, 4);
    cost = 1 + count * kCostPerListRegister;
    if (rn == 13 && wback) {  // the stack limit is checked before any transfer
        bool on_psp = (k.control & 2) && !k.handler_mode();
        if (end_base < (on_psp ? k.psplim : k.msplim)) k.fault(kUsageFault, 1u << 20);
    }
    if (is_load) {
        // All words are read before any register changes, so a fault in the middle leaves the base
        // and the list intact and the instruction can be run again.
        uint32_t values[16];
        uint32_t a = address;
        for (int i = 0; i < 16; ++i)
            if (list & (1u << i)) { values[i] = load(a, 4); a += 4; }
        // A base that is also in the list keeps the loaded value. The write-back comes ahead of
        // the PC load below because an exception return finds its frame through the stack pointer,
        // which must already be popped.
        if (wback && !(list & (1u << rn))) set(rn, end_base);
        for (int i = 0; i < 15; ++i)
            if (list & (1u << i)) set(i, values[i]);
        if (list & 0x8000) {
            // bx() replaces the cost, so the price of the transfers is put aside and added back.
            unsigned c = cost;
            bx(values[15]);
            cost = c + kCostPcLoad + (returned ? kCostExceptionReturn : 0);
        }
    } else {
        uint32_t a = address;
        for (int i = 0; i < 16; ++i)
            if (list & (1u << i)) { store(a, 4, reg(i)); a += 4; }
        // Written after the stores: a base in the list is stored with its old value, and a fault
        // in a store leaves it unchanged for the retry.
        if (wback) set(rn, end_base);
    }
}

void Exec::execute() {
    uint32_t h1 = k.fetch16(pc);
    uint32_t h2 = 0;
    // Halfwords whose top five bits are 0x1D, 0x1E or 0x1F open a 32-bit instruction; everything
    // else is complete in 16 bits.
    bool wide = (h1 >> 11) >= 0x1D;
    if (wide) {
        h2 = k.fetch16(pc + 2);
        next = pc + 4;
    } else {
        next = pc + 2;
    }
    uint32_t it = k.itstate;
    in_it = (it & 0xF) != 0;
    // A skipped instruction still advances the block. The mask shifts left and its top bit moves
    // into the condition's low bit: ITE EQ starts as 0x0C, the first slot tests EQ, the shift
    // gives 0x18 which tests NE, and with the low three bits then clear the state ends at 0.
    if (in_it && !cond(it >> 4)) {
        k.itstate = (it & 7) ? (it & 0xE0) | ((it << 1) & 0x1F) : 0;
        return;
    }
    if (wide) exec32(h1, h2);
    else exec16(h1);
    // The IT instruction set the state for the block it opens; everything else advances it.
    if (in_it && !returned) k.itstate = (it & 7) ? (it & 0xE0) | ((it << 1) & 0x1F) : 0;
}

void Exec::exec16(uint32_t h) {
    switch (h >> 12) {
    case 0x0:
    case 0x1: {
        uint32_t op = bits(h, 12, 11);
        uint32_t d = h & 7, m = bits(h, 5, 3);
        // Inside an IT block these short forms leave the flags alone, so the tests on in_it recur
        // through this function. LSL #0 passes through shift_c with its carry unchanged, which is
        // what MOVS needs.
        if (op < 3) {  // LSL, LSR, ASR (immediate); MOVS when LSL #0
            int t; unsigned amount;
            decode_imm_shift(op, bits(h, 10, 6), t, amount);
            auto sr = shift_c(k.r[m], t, amount, k.c);
            k.r[d] = sr.value;
            if (!in_it) nzc(sr.value, sr.carry);
            return;
        }
        uint32_t n = m;
        // Bit 10 selects a three-bit immediate in place of the register, and bit 9 selects
        // subtraction.
        uint32_t operand = bit(h, 10) ? bits(h, 8, 6) : k.r[bits(h, 8, 6)];
        auto a = bit(h, 9) ? add_with_carry(k.r[n], ~operand, true) : add_with_carry(k.r[n], operand, false);
        k.r[d] = a.value;
        if (!in_it) nzcv(a);
        return;
    }
    case 0x2:
    case 0x3: {
        uint32_t dn = bits(h, 10, 8), imm = h & 0xFF;
        switch (bits(h, 12, 11)) {
        case 0: k.r[dn] = imm; if (!in_it) nz(imm); return;  // MOV keeps C
        // A compare exists for its flags, so it sets them inside an IT block too.
        case 1: nzcv(add_with_carry(k.r[dn], ~imm, true)); return;
        case 2: { auto a = add_with_carry(k.r[dn], imm, false); k.r[dn] = a.value; if (!in_it) nzcv(a); return; }
        default: { auto a = add_with_carry(k.r[dn], ~imm, true); k.r[dn] = a.value; if (!in_it) nzcv(a); return; }
        }
    }
    case 0x4:
        if (bits(h, 11, 10) == 0) {  // data processing
            uint32_t d = h & 7, m = bits(h, 5, 3);
            uint32_t a = k.r[d], b = k.r[m];
            bool s = !in_it;
            switch (bits(h, 9, 6)) {
            case 0x0: data_op(0x0, d, a, b, k.c, s); return;
            case 0x1: data_op(0x4, d, a, b, k.c, s); return;
            case 0x2: case 0x3: case 0x4: case 0x7: {
                // Indexed by the opcode field: 2 is LSL, 3 LSR, 4 ASR and 7 ROR, and the other
                // entries are fillers that the case labels never reach. The count is the
                // register's low byte, so up to 255, which shift_c handles.
                static const int types[] = {0, 0, 0, 1, 2, 0, 0, 3};
                auto sr = shift_c(a, types[bits(h, 9, 6)], b & 0xFF, k.c);
                k.r[d] = sr.value;
                if (s) nzc(sr.value, sr.carry);
                return;
            }
            case 0x5: data_op(0xA, d, a, b, k.c, s); return;
            case 0x6: data_op(0xB, d, a, b, k.c, s); return;
            case 0x8: nzc(a & b, k.c); return;                              // TST
            case 0x9: data_op(0xE, d, b, 0, k.c, s); return;                 // RSB #0
            case 0xA: nzcv(add_with_carry(a, ~b, true)); return;             // CMP
            case 0xB: nzcv(add_with_carry(a, b, false)); return;             // CMN
            case 0xC: data_op(0x2, d, a, b, k.c, s); return;
            case 0xD: { uint32_t r = a * b; k.r[d] = r; if (s) nz(r); return; }  // MULS
            case 0xE: data_op(0x1, d, a, b, k.c, s); return;
            default: { uint32_t r = ~b; k.r[d] = r; if (s) nz(r); return; }      // MVN
            }
        }
        if (bits(h, 11, 10) == 1) {  // special data processing and branch exchange
            uint32_t m = bits(h, 6, 3);
            uint32_t d = (bit(h, 7) << 3) | (h & 7);
            switch (bits(h, 9, 8)) {
            case 0: {  // ADD (register), no flags
                uint32_t r = reg(d) + reg(m);
                if (d == 15) branch(r & ~1u); else set(d, r);
                return;
            }
            case 1: nzcv(add_with_carry(reg(d), ~reg(m), true)); return;
            case 2: if (d == 15) branch(reg(m) & ~1u); else set(d, reg(m)); return;
            default: {
                // Read before the link register is written, so that BLX through r14 still jumps to
                // the old value. The link has bit 0 set because a later bx() demands it.
                uint32_t target = reg(m);
                if (bit(h, 7)) {  // BLX
                    k.r[14] = next | 1;
                    if (!(target & 1)) k.fault(kUsageFault, 1u << 17);
                    branch(target & ~1u);
                } else {
                    bx(target);
                }
                return;
            }
            }
        }
        {  // LDR (literal)
            uint32_t t = bits(h, 10, 8);
            k.r[t] = load(align_pc() + (h & 0xFF) * 4, 4);
            cost = kCost[int(Cost::Load)];
            return;
        }
    case 0x5: {
        uint32_t t = h & 7, n = bits(h, 5, 3), m = bits(h, 8, 6);
        uint32_t address = k.r[n] + k.r[m];
        switch (bits(h, 11, 9)) {
        case 0: store(address, 4, k.r[t]); cost = kCost[int(Cost::Store)]; return;
        case 1: store(address, 2, k.r[t]); cost = kCost[int(Cost::Store)]; return;
        case 2: store(address, 1, k.r[t]); cost = kCost[int(Cost::Store)]; return;
        case 3: k.r[t] = uint32_t(int8_t(load(address, 1))); break;
        case 4: k.r[t] = load(address, 4); break;
        case 5: k.r[t] = load(address, 2); break;
        case 6: k.r[t] = load(address, 1); break;
        default: k.r[t] = uint32_t(int16_t(load(address, 2))); break;
        }
        cost = kCost[int(Cost::Load)];
        return;
    }
    case 0x6:
    case 0x7:
    case 0x8: {
        uint32_t t = h & 7, n = bits(h, 5, 3), imm5 = bits(h, 10, 6);
        // The offset counts in units of the access size, so the same five bits reach 124 bytes for
        // words, 62 for halfwords and 31 for bytes.
        unsigned size = (h >> 12) == 8 ? 2 : bit(h, 12) ? 1 : 4;
        uint32_t address = k.r[n] + imm5 * size;
        if (bit(h, 11)) { k.r[t] = load(address, size); cost = kCost[int(Cost::Load)]; }
        else { store(address, size, k.r[t]); cost = kCost[int(Cost::Store)]; }
        return;
    }
    case 0x9: {
        uint32_t t = bits(h, 10, 8);
        uint32_t address = k.r[13] + (h & 0xFF) * 4;
        if (bit(h, 11)) { k.r[t] = load(address, 4); cost = kCost[int(Cost::Load)]; }
        else { store(address, 4, k.r[t]); cost = kCost[int(Cost::Store)]; }
        return;
    }
    case 0xA: {
        uint32_t d = bits(h, 10, 8);
        k.r[d] = (bit(h, 11) ? k.r[13] : align_pc()) + (h & 0xFF) * 4;
        return;
    }
    case 0xB:
        switch (bits(h, 11, 8)) {
        case 0x0:
            if (bit(h, 7)) set(13, k.r[13] - (h & 0x7F) * 4);
            else set(13, k.r[13] + (h & 0x7F) * 4);
            return;
        case 0x1: case 0x3: case 0x9: case 0xB: {  // CBZ, CBNZ
            uint32_t n = h & 7;
            // The offset is unsigned and even, 0 to 126, so these branch forward only. Bit 11
            // turns the test round: clear branches on zero, set on anything else.
            uint32_t offset = (bit(h, 9) << 6) | (bits(h, 7, 3) << 1);
            if ((k.r[n] == 0) != bool(bit(h, 11))) branch(pc + 4 + offset);
            return;
        }
        case 0x2: {
            uint32_t d = h & 7, m = k.r[bits(h, 5, 3)];
            switch (bits(h, 7, 6)) {
            case 0: k.r[d] = uint32_t(int16_t(m)); break;
            case 1: k.r[d] = uint32_t(int8_t(m)); break;
            case 2: k.r[d] = m & 0xFFFF; break;
            default: k.r[d] = m & 0xFF; break;
            }
            return;
        }
        case 0x4: case 0x5: {  // PUSH
            // Bit 8 stands for LR when pushing and for PC when popping, hence the different shift
            // in the POP case.
            uint32_t list = (h & 0xFF) | (bit(h, 8) << 14);
            ldst_multiple(13, list, false, false, true);
            return;
        }
        case 0x6:
            if (bits(h, 7, 5) == 3 && (h & 0xC) == 0) {  // CPS: ignored when unprivileged
                if (!k.handler_mode() && (k.control & 1)) return;
                bool disable = bit(h, 4);
                if (bit(h, 1)) k.primask = disable;
                if (bit(h, 0)) {
                    // FAULTMASK can always be cleared but is raised only from a priority weaker
                    // than HardFault's, so a HardFault or NMI handler cannot set it.
                    if (!disable) k.faultmask = 0;
                    else if (k.execution_priority() > -1) k.faultmask = 1;
                }
                return;
            }
            undefined();
        case 0xA: {
            uint32_t d = h & 7, m = k.r[bits(h, 5, 3)];
            switch (bits(h, 7, 6)) {
            case 0: k.r[d] = __builtin_bswap32(m); return;
            case 1: k.r[d] = ((m & 0x00FF00FFu) << 8) | ((m >> 8) & 0x00FF00FFu); return;
            case 3: k.r[d] = uint32_t(int16_t(uint16_t((m << 8) | ((m >> 8) & 0xFF)))); return;
            default: undefined();
            }
        }
        case 0xC: case 0xD: {  // POP
            uint32_t list = (h & 0xFF) | (bit(h, 8) << 15);
            ldst_multiple(13, list, true, true, true);
            return;
        }
        case 0xE:  // BKPT
            // Negative numbers are signals to step_synced and no exceptions: -1 for a breakpoint,
            // -2 for WFE, -3 for WFI, and -4 from fault() for a lockup.
            throw Core::Fault{-1};
        case 0xF:
            if (h & 0xF) {  // IT
                if (in_it) undefined();
                k.itstate = h & 0xFF;
                in_it = false;
                return;
            }
            switch (bits(h, 7, 4)) {
            case 0: case 1: return;                   // NOP, YIELD
            case 2: throw Core::Fault{-2};            // WFE
            case 3: throw Core::Fault{-3};            // WFI
            case 4: k.event_register = true; return;  // SEV
            default: return;                          // other hints: NOP
            }
        default:
            undefined();
        }
    case 0xC: {
        uint32_t n = bits(h, 10, 8), list = h & 0xFF;
        bool load_ = bit(h, 11);
        // A store always writes the base back. A load does so only when the base is not in the
        // list, since otherwise the loaded value wins.
        ldst_multiple(n, list, load_, true, !load_ || !(list & (1u << n)));
        return;
    }
    case 0xD: {
        uint32_t c = bits(h, 11, 8);
        if (c == 0xE) undefined();  // UDF
        if (c == 0xF) throw Core::Fault{kSvCall};
        // The offset counts halfwords from the instruction plus 4: 0xFE is -2, so -4 bytes, a
        // branch to itself.
        if (cond(c)) branch(pc + 4 + uint32_t(sext(h & 0xFF, 8) * 2));
        else cost = kCost[int(Cost::NotTaken)];
        return;
    }
    case 0xE:
        if (bit(h, 11)) undefined();
        branch(pc + 4 + uint32_t(sext(h & 0x7FF, 11) * 2));
        return;
    default:
        undefined();
    }
}


void Exec::exec32(uint32_t h1, uint32_t h2) {
    switch (h1 >> 11) {
    case 0x1D:
        if (bit(h1, 10)) { coprocessor(h1, h2); return; }
        if (bit(h1, 9)) { dp_shifted(h1, h2); return; }
        if (bit(h1, 6)) { ldst_dual_exclusive(h1, h2); return; }
        {
            uint32_t op = bits(h1, 8, 7);
            // 1 transfers upwards from the base and 2 downwards ending below it. The tests that
            // follow reject an empty list, a PC base, SP in any list, PC in a store, and LR
            // together with PC in a load.
            if (op != 1 && op != 2) undefined();
            uint32_t n = h1 & 15;
            uint32_t list = h2;
            bool load_ = bit(h1, 4), wback = bit(h1, 5);
            if (n == 15 || __builtin_popcount(list) < 1) undefined();
            if (load_ && (list & 0x2000)) undefined();
            if (!load_ && (list & 0xA000)) undefined();
            if (load_ && (list & 0xC000) == 0xC000) undefined();
            ldst_multiple(n, list, load_, op == 1, wback && !(load_ && (list & (1u << n))));
            return;
        }
    case 0x1E:
        if (bit(h2, 15)) { branch_misc(h1, h2); return; }
        if (bit(h1, 9)) dp_plain_imm(h1, h2);
        else dp_modified_imm(h1, h2);
        return;
    default:
        if (bit(h1, 10)) { coprocessor(h1, h2); return; }
        switch (bits(h1, 10, 8)) {
        case 0: case 1: load_store_single(h1, h2); return;
        case 2: dp_register(h1, h2); return;
        case 3: if (bit(h1, 7)) long_multiply(h1, h2); else multiply(h1, h2); return;
        default: undefined();
        }
    }
}

void Exec::dp_shifted(uint32_t h1, uint32_t h2) {
    uint32_t op = bits(h1, 8, 5), n = h1 & 15, d = bits(h2, 11, 8), m = h2 & 15;
    bool s = bit(h1, 4);
    int t; unsigned amount;
    // The five-bit amount is split over the second halfword, three bits at 14:12 and two at 7:6.
    decode_imm_shift(bits(h2, 5, 4), (bits(h2, 14, 12) << 2) | bits(h2, 7, 6), t, amount);
    if (op == 0x6) {  // PKHBT, PKHTB
        if (s) undefined();
        uint32_t sh = shift_c(k.r[m], t, amount, k.c).value;
        if (bit(h2, 5)) set(d, (k.r[n] & 0xFFFF0000u) | (sh & 0xFFFF));
        else set(d, (k.r[n] & 0xFFFF) | (sh & 0xFFFF0000u));
        return;
    }
    auto sr = shift_c(reg(m), t, amount, k.c);
    // With d of 15 and the S bit, AND, EOR, ADD and SUB become TST, TEQ, CMN and CMP: flags are
    // set and nothing is written. Any other result aimed at the PC is undefined. Likewise n of 15
    // turns ORR and ORN into MOV and MVN by supplying a zero operand.
    bool test = d == 15 && s && (op == 0 || op == 4 || op == 8 || op == 0xD);
    if (!test && d == 15) undefined();
    uint32_t nval = (n == 15 && (op == 2 || op == 3)) ? 0 : reg(n);
    data_op(op, d, nval, sr.value, sr.carry, s, !test);
}

void Exec::dp_modified_imm(uint32_t h1, uint32_t h2) {
    uint32_t op = bits(h1, 8, 5), n = h1 & 15, d = bits(h2, 11, 8);
    bool s = bit(h1, 4);
    uint32_t imm12 = (bit(h1, 10) << 11) | (bits(h2, 14, 12) << 8) | (h2 & 0xFF);
    bool valid;
    auto e = expand_imm(imm12, k.c, valid);
    if (!valid) undefined();
    bool test = d == 15 && s && (op == 0 || op == 4 || op == 8 || op == 0xD);
    if (!test && d == 15) undefined();
    uint32_t nval = (n == 15 && (op == 2 || op == 3)) ? 0 : reg(n);
    data_op(op, d, nval, e.value, e.carry, s, !test);
}

void Exec::dp_plain_imm(uint32_t h1, uint32_t h2) {
    uint32_t op = bits(h1, 8, 4), n = h1 & 15, d = bits(h2, 11, 8);
    uint32_t imm3 = bits(h2, 14, 12), imm2 = bits(h2, 7, 6);
    uint32_t imm12 = (bit(h1, 10) << 11) | (imm3 << 8) | (h2 & 0xFF);
    uint32_t imm16 = (bits(h1, 3, 0) << 12) | imm12;
    uint32_t lsb = (imm3 << 2) | imm2;
    uint32_t rn = k.r[n & 15];
    switch (op) {
    case 0x00: set(d, n == 15 ? align_pc() + imm12 : reg(n) + imm12); return;
    case 0x0A: set(d, n == 15 ? align_pc() - imm12 : reg(n) - imm12); return;
    case 0x04: set(d, imm16); return;
    case 0x0C: set(d, (k.r[d] & 0xFFFF) | (imm16 << 16)); return;
    case 0x10: case 0x12: {
        unsigned sat = (h2 & 0x1F) + 1;
        bool q = false;
        // A right shift of 0 has no use in SSAT, so that encoding means the form that saturates
        // both halfwords on their own. One flag q gathers both, and Q is only ever raised here,
        // never cleared.
        if (op == 0x12 && lsb == 0) {  // SSAT16
            if (sat > 16) undefined();
            uint32_t lo = uint16_t(signed_sat(int16_t(rn), sat, q));
            uint32_t hi = uint16_t(signed_sat(int16_t(rn >> 16), sat, q));
            set(d, lo | (hi << 16));
        } else {
            int64_t value = op == 0x12 ? int64_t(int32_t(rn) >> lsb) : int64_t(int32_t(rn << lsb));
            set(d, uint32_t(signed_sat(value, sat, q)));
        }
        if (q) k.q = true;
        return;
    }
    case 0x18: case 0x1A: {
        unsigned sat = h2 & 0x1F;
        bool q = false;
        if (op == 0x1A && lsb == 0) {  // USAT16
            if (sat > 15) undefined();
            uint32_t lo = unsigned_sat(int16_t(rn), sat, q);
            uint32_t hi = unsigned_sat(int16_t(rn >> 16), sat, q);
            set(d, lo | (hi << 16));
        } else {
            int64_t value = op == 0x1A ? int64_t(int32_t(rn) >> lsb) : int64_t(int32_t(rn << lsb));
            set(d, unsigned_sat(value, sat, q));
        }
        if (q) k.q = true;
        return;
    }
    case 0x14: case 0x1C: {  // SBFX, UBFX
        uint32_t width = (h2 & 0x1F) + 1;
        if (lsb + width > 32) undefined();
        // Width 32 is possible only with lsb 0 and needs its own mask, since a shift by 32 is
        // undefined. A signed field of 8 bits at bit 4 of 0xF80 is 0xF8, which extends to -8.
        uint32_t field = (rn >> lsb) & (width == 32 ? 0xFFFFFFFFu : (1u << width) - 1);
        set(d, op == 0x14 ? uint32_t(sext(field, int(width))) : field);
        return;
    }
    case 0x16: {  // BFI, BFC
        uint32_t msb = h2 & 0x1F;
        if (msb < lsb) undefined();
        uint32_t width = msb - lsb + 1;
        // Inserting bits 4 to 11 gives a width of 8 and the mask 0xFF0, and bits outside it keep
        // d's old value. With n of 15 the source is zero, which clears the field.
        uint32_t mask = (width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1)) << lsb;
        uint32_t src = n == 15 ? 0 : rn << lsb;
        set(d, (k.r[d] & ~mask) | (src & mask));
        return;
    }
    default:
        undefined();
    }
}

void Exec::branch_misc(uint32_t h1, uint32_t h2) {
    bool b14 = bit(h2, 14), b12 = bit(h2, 12);
    uint32_t s = bit(h1, 10), j1 = bit(h2, 13), j2 = bit(h2, 11);
    if (!b14 && !b12) {
        // Condition codes 14 and 15 make no sense for a conditional branch, and the encoding uses
        // them for the system instructions handled below.
        if (bits(h1, 9, 7) != 7) {  // B<c> (T3)
            if (in_it) undefined();
            uint32_t imm = (s << 20) | (j2 << 19) | (j1 << 18) | (bits(h1, 5, 0) << 12) | ((h2 & 0x7FF) << 1);
            if (cond(bits(h1, 9, 6))) branch(pc + 4 + uint32_t(sext(imm, 21)));
            else cost = kCost[int(Cost::NotTaken)];
            return;
        }
        uint32_t op = bits(h1, 10, 4);
        cost = kCost[int(Cost::System)];
        switch (op) {
        case 0x38: case 0x39:
            msr(h2 & 0xFF, bits(h2, 11, 10), k.r[h1 & 15]);
            return;
        case 0x3A:
            switch (h2 & 0xFF) {
            case 0: case 1: return;
            case 2: throw Core::Fault{-2};
            case 3: throw Core::Fault{-3};
            case 4: k.event_register = true; return;
            default: return;
            }
        case 0x3B:
            // Accesses here already happen in program order, so the barriers have nothing to do
            // beyond their cost. Only the first case acts, by closing the exclusive monitor.
            switch (bits(h2, 7, 4)) {
            case 2: k.exclusive_monitor = false; return;
            case 4: case 5: return;
            case 6: cost = kCost[int(Cost::Branch)]; return;
            default: undefined();
            }
        case 0x3E: case 0x3F:
            set(bits(h2, 11, 8), mrs(h2 & 0xFF));
            return;
        default:
            undefined();
        }
    }
    if (b14 && !b12) undefined();
    // The two J bits are stored inverted against the sign, so a short forward branch has both set:
    // s of 0 and j1 of 1 give i1 of 0. The conditional form above uses its J bits directly.
    uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
    uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((h1 & 0x3FF) << 12) | ((h2 & 0x7FF) << 1);
    uint32_t target = pc + 4 + uint32_t(sext(imm, 25));
    if (b14) k.r[14] = next | 1;
    branch(target);
}

uint32_t Exec::mrs(uint32_t sysm) {
    bool privileged = k.handler_mode() || !(k.control & 1);
    switch (sysm) {
    case 0: case 1: case 2: case 3: case 5: case 6: case 7: {
        uint32_t value = 0;
        // Bit 2 of the number leaves the flags out and bit 0 adds the exception number. Execution
        // state is not included, so it reads as zero.
        if (!(sysm & 4)) value |= k.apsr();
        if (sysm & 1) value |= k.ipsr;
        return value;
    }
    // The stack in use lives in r[13], and msp or psp holds the value of the other one. Reading
    // either by name therefore depends on which is active, and unprivileged code gets 0.
    case 8: return privileged ? ((k.control & 2) && !k.handler_mode() ? k.msp : k.r[13]) : 0;
    case 9: return privileged ? ((k.control & 2) && !k.handler_mode() ? k.r[13] : k.psp) : 0;
    case 10: return privileged ? k.msplim : 0;
    case 11: return privileged ? k.psplim : 0;
    case 16: return k.primask;
    case 17: case 18: return k.basepri;
    case 19: return k.faultmask;
    case 20: return k.control & 0xFu;
    default: return 0;
    }
}

void Exec::msr(uint32_t sysm, uint32_t mask, uint32_t value) {
    bool privileged = k.handler_mode() || !(k.control & 1);
    bool on_psp = (k.control & 2) && !k.handler_mode();
    if (sysm < 8) {
        if (sysm & 4) return;
        if (mask & 2) {
            // set_apsr replaces the GE bits as well, so they are put back: mask bit 1 covers only
            // N, Z, C, V and Q, and mask bit 0 covers GE.
            uint32_t keep = k.ge;
            k.set_apsr(value);
            k.ge = keep;
        }
        if (mask & 1) k.ge = (value >> 16) & 0xF;
        return;
    }
    if (!privileged) return;
    switch (sysm) {
    case 8: if (on_psp) k.msp = value & ~3u; else k.r[13] = value & ~3u; return;
    case 9: if (on_psp) k.r[13] = value & ~3u; else k.psp = value & ~3u; return;
    case 10: k.msplim = value & ~7u; return;
    case 11: k.psplim = value & ~7u; return;
    case 16: k.primask = value & 1; return;
    case 17: k.basepri = value & 0xFF; return;
    case 18:
        value &= 0xFF;
        // This form can only tighten the mask. With basepri at 0x40 a write of 0x60 is ignored and
        // 0x20 is taken; 0 is ignored too, while a current value of 0 means no mask and accepts
        // any other.
        if (value != 0 && (value < k.basepri || k.basepri == 0)) k.basepri = value;
        return;
    case 19:
        if (k.execution_priority() > -1 || !(value & 1)) k.faultmask = value & 1;
        return;
    case 20: {
        uint32_t updated = (k.control & ~1u) | (value & 1);
        if (!k.handler_mode()) updated = (updated & ~2u) | (value & 2);
        updated = (updated & ~0xCu) | (value & 0xCu);
        bool was_psp = (k.control & 2) && !k.handler_mode();
        k.control = updated;
        bool now_psp = (k.control & 2) && !k.handler_mode();
        if (was_psp != now_psp) {
            k.control ^= 2;
            k.switch_stack(now_psp);
        }
        return;
    }
    default:
        return;
    }
}

void Exec::load_store_single(uint32_t h1, uint32_t h2) {
    bool sign = bit(h1, 8), load_ = bit(h1, 4);
    uint32_t size_code = bits(h1, 6, 5), n = h1 & 15, t = h2 >> 12;
    if (size_code == 3 || (sign && !load_)) undefined();
    unsigned size = 1u << size_code;
    uint32_t address, wb_address = 0;
    bool wback = false;
    if (n == 15) {
        if (!load_) undefined();
        uint32_t imm = h2 & 0xFFF;
        address = bit(h1, 7) ? align_pc() + imm : align_pc() - imm;
    } else if (bit(h1, 7)) {
        address = k.r[n] + (h2 & 0xFFF);
    } else if (bits(h2, 11, 6) == 0) {
        uint32_t m = h2 & 15;
        if (m == 13 || m == 15) undefined();
        address = k.r[n] + (k.r[m] << bits(h2, 5, 4));
    } else if (bit(h2, 11)) {
        // p applies the offset before the access, u adds rather than subtracts it, and w writes
        // the sum back. Neither p nor w would leave the offset without effect, so that is
        // undefined.
        bool p = bit(h2, 10), u = bit(h2, 9), w = bit(h2, 8);
        if (!p && !w) undefined();
        uint32_t imm = h2 & 0xFF;
        uint32_t offset_address = u ? k.r[n] + imm : k.r[n] - imm;
        address = p ? offset_address : k.r[n];
        wback = w;
        wb_address = offset_address;
    } else {
        undefined();
    }
    if (load_) {
        // A narrow load into the PC is a preload hint. It returns before the access, so a hint at
        // a bad address cannot fault.
        if (t == 15 && size != 4) return;  // PLD, PLI: hints
        uint32_t value = load(address, size);
        if (sign) value = size == 1 ? uint32_t(int8_t(value)) : uint32_t(int16_t(value));
        cost = kCost[int(Cost::Load)];
        // After the load, so that a fault leaves the base as it was, and before the PC branch,
        // which may be an exception return that needs the updated stack pointer.
        if (wback) set(n, wb_address);
        if (t == 15) {
            bx(value);
            if (!returned) cost = kCost[int(Cost::Load)] + kCostPcLoad;
        } else {
            set(t, value);
        }
    } else {
        if (t == 15) undefined();
        store(address, size, k.r[t]);
        cost = kCost[int(Cost::Store)];
        if (wback) set(n, wb_address);
    }
}

void Exec::ldst_dual_exclusive(uint32_t h1, uint32_t h2) {
    bool p = bit(h1, 8), u = bit(h1, 7), w = bit(h1, 5), load_ = bit(h1, 4);
    uint32_t n = h1 & 15, t = h2 >> 12, t2 = bits(h2, 11, 8);
    if (p || w) {  // LDRD, STRD
        uint32_t imm = (h2 & 0xFF) * 4;
        uint32_t base = n == 15 ? align_pc() : k.r[n];
        uint32_t offset_address = u ? base + imm : base - imm;
        uint32_t address = p ? offset_address : base;
        check_aligned(address, 4);
        cost = kCost[int(Cost::LoadDual)];
        if (load_) {
            // Both words are in hand before any register is written, so a fault on the second
            // leaves the first destination and the base alone, and a destination equal to the base
            // is harmless.
            uint32_t a = load(address, 4), b = load(address + 4, 4);
            if (w) set(n, offset_address);
            set(t, a);
            set(t2, b);
        } else {
            store(address, 4, k.r[t]);
            store(address + 4, 4, k.r[t2]);
            if (w) set(n, offset_address);
        }
        return;
    }
    uint32_t rn = k.r[n];
    if (!u) {  // LDREX, STREX (word)
        uint32_t address = rn + (h2 & 0xFF) * 4;
        check_aligned(address, 4);
        if (load_) {
            k.exclusive_monitor = true;
            k.exclusive_address = address;
            set(t, load(address, 4));
            cost = kCost[int(Cost::Load)];
        } else {
            uint32_t d = bits(h2, 11, 8);
            // The store happens only while the monitor is open on exactly this address, and d gets
            // 0 for success and 1 for failure. The monitor closes either way; taking or leaving an
            // exception closes it too, so a sequence that was interrupted has to start over.
            if (k.exclusive_monitor && k.exclusive_address == address) {
                store(address, 4, k.r[t]);
                set(d, 0);
            } else {
                set(d, 1);
            }
            k.exclusive_monitor = false;
        }
        return;
    }
    uint32_t op3 = bits(h2, 7, 4);
    if (load_ && op3 < 2) {  // TBB, TBH
        // A branch is allowed only as the last instruction of an IT block, where the mask is down
        // to 8.
        if (in_it && (k.itstate & 0xF) != 8) undefined();
        uint32_t m = h2 & 15;
        uint32_t base = reg(n);
        // Table entries count halfwords from the instruction plus 4, so a byte entry of 3 jumps to
        // pc + 10.
        uint32_t offset = op3 ? load(base + (k.r[m] << 1), 2) : load(base + k.r[m], 1);
        branch(pc + 4 + offset * 2);
        cost = kCost[int(Cost::TableBranch)];
        return;
    }
    unsigned size = 1u << (op3 & 3);
    if ((op3 & 3) == 3) undefined();
    // Exclusive and acquire or release are separate bits and may be combined. The ordering half
    // needs no action, as accesses take place one after the other.
    bool exclusive = (op3 & 4) != 0, acquire_release = (op3 & 8) != 0;
    if (!exclusive && !acquire_release) undefined();
    check_aligned(rn, size);
    if (load_) {
        if (exclusive) {
            k.exclusive_monitor = true;
            k.exclusive_address = rn;
        }
        set(t, load(rn, size));
        cost = kCost[int(Cost::Load)];
        return;
    }
    if (!exclusive) {  // STL, STLB, STLH
        store(rn, size, k.r[t]);
        return;
    }
    // The status register sits in the low four bits in this encoding, not in bits 11:8 as for the
    // word form above.
    uint32_t d = h2 & 15;
    if (k.exclusive_monitor && k.exclusive_address == rn) {
        store(rn, size, k.r[t]);
        set(d, 0);
    } else {
        set(d, 1);
    }
    k.exclusive_monitor = false;
}

void Exec::dp_register(uint32_t h1, uint32_t h2) {
    if (bits(h2, 15, 12) != 0xF) undefined();
    uint32_t op1 = bits(h1, 7, 4), op2 = bits(h2, 7, 4);
    uint32_t n = h1 & 15, d = bits(h2, 11, 8), m = h2 & 15;
    if (!(op1 & 8)) {
        if (op2 == 0) {  // LSL, LSR, ASR, ROR (register)
            auto sr = shift_c(k.r[n], int(bits(op1, 2, 1)), k.r[m] & 0xFF, k.c);
            set(d, sr.value);
            if (op1 & 1) nzc(sr.value, sr.carry);
            return;
        }
        if (!(op2 & 8)) undefined();
        // The operand is first rotated by 0, 8, 16 or 24 bits to choose the byte or halfword to
        // extend. With n of 15 nothing is added, which gives the plain extend instructions.
        uint32_t value = ror(k.r[m], bits(h2, 5, 4) * 8);
        uint32_t add = n == 15 ? 0 : k.r[n];
        switch (op1) {
        case 0: set(d, add + uint32_t(int16_t(value))); return;
        case 1: set(d, add + (value & 0xFFFF)); return;
        case 2: case 3: {
            uint32_t lo = op1 == 2 ? uint32_t(int8_t(value)) : (value & 0xFF);
            uint32_t hi = op1 == 2 ? uint32_t(int8_t(value >> 16)) : ((value >> 16) & 0xFF);
            set(d, ((add + lo) & 0xFFFF) | (((add >> 16) + hi) << 16));
            return;
        }
        case 4: set(d, add + uint32_t(int8_t(value))); return;
        case 5: set(d, add + (value & 0xFF)); return;
        default: undefined();
        }
    }
    if (!(op2 & 8)) { parallel(h1, h2); return; }
    if ((op1 & 0xC) != 8 || (op2 & 0xC) != 8) undefined();
    uint32_t rn = k.r[n], rm = k.r[m];
    bool sat = false;
    switch ((bits(op1, 1, 0) << 2) | bits(op2, 1, 0)) {
    case 0x0: set(d, uint32_t(signed_sat(int64_t(int32_t(rm)) + int32_t(rn), 32, sat))); break;
    case 0x1: {
        // Doubling and adding can each saturate, and either raises Q through the shared flag.
        // Doubling 0x40000000 clamps to 0x7FFFFFFF before the addition starts.
        int64_t doubled = signed_sat(int64_t(int32_t(rn)) * 2, 32, sat);
        set(d, uint32_t(signed_sat(int64_t(int32_t(rm)) + doubled, 32, sat)));
        break;
    }
    case 0x2: set(d, uint32_t(signed_sat(int64_t(int32_t(rm)) - int32_t(rn), 32, sat))); break;
    case 0x3: {
        int64_t doubled = signed_sat(int64_t(int32_t(rn)) * 2, 32, sat);
        set(d, uint32_t(signed_sat(int64_t(int32_t(rm)) - doubled, 32, sat)));
        break;
    }
    case 0x4: set(d, __builtin_bswap32(rm)); return;
    case 0x5: set(d, ((rm & 0x00FF00FFu) << 8) | ((rm >> 8) & 0x00FF00FFu)); return;
    case 0x6: {
        uint32_t r = 0;
        for (int i = 0; i < 32; ++i) r |= ((rm >> i) & 1u) << (31 - i);
        set(d, r);
        return;
    }
    case 0x7: set(d, uint32_t(int16_t(uint16_t((rm << 8) | ((rm >> 8) & 0xFF))))); return;
    case 0x8: {  // SEL
        uint32_t r = 0;
        // Each GE bit picks one byte, from rn when set and from rm when clear. The bits come from
        // an earlier plain parallel operation or from MSR.
        for (int i = 0; i < 4; ++i) r |= ((k.ge >> i) & 1 ? rn : rm) & (0xFFu << (8 * i));
        set(d, r);
        return;
    }
    // The builtin is undefined for 0, where the instruction must give 32.
    case 0xC: set(d, rm ? __builtin_clz(rm) : 32); return;
    default: undefined();
    }
    if (sat) k.q = true;
}

// SADD16, QSUB8, UHASX and the rest: lanes of 8 or 16 bits, plain (setting GE), saturating
// or halving, signed or unsigned.
void Exec::parallel(uint32_t h1, uint32_t h2) {
    uint32_t op = bits(h1, 6, 4), kind = bits(h2, 5, 4);
    bool is_unsigned = bit(h2, 6);
    if (kind == 3 || op == 3 || op == 7) undefined();
    uint32_t rn = k.r[h1 & 15], rm = k.r[h2 & 15], d = bits(h2, 11, 8);
    bool bytes = op == 0 || op == 4;
    int lanes = bytes ? 4 : 2, width = bytes ? 8 : 16;
    uint32_t lane_mask = bytes ? 0xFF : 0xFFFF;
    uint32_t result = 0, ge = 0;
    for (int i = 0; i < lanes; ++i) {
        auto lane = [&](uint32_t value, int index) -> int64_t {
            uint32_t raw = (value >> (index * width)) & lane_mask;
            return is_unsigned ? int64_t(raw) : int64_t(sext(raw, width));
        };
        int64_t a = lane(rn, i), b;
        bool add;
        switch (op) {
        case 0: case 1: add = true; b = lane(rm, i); break;
        case 4: case 5: add = false; b = lane(rm, i); break;
        // The exchanging forms pair each halfword of rn with the opposite one of rm.
        case 2: add = i == 1; b = lane(rm, 1 - i); break;   // ASX: low lane subtracts, high adds
        default: add = i == 0; b = lane(rm, 1 - i); break;  // SAX
        }
        int64_t r = add ? a + b : a - b;
        uint32_t out;
        if (kind == 0) {
            out = uint32_t(r) & lane_mask;
            // GE means carry out for an unsigned add, no borrow for an unsigned subtract, and a
            // result of at least 0 for the signed forms. An unsigned byte lane of 0xF0 + 0x20
            // yields 0x10 with its GE bit set. A halfword lane sets two bits so that SEL can still
            // work bytewise.
            bool g = is_unsigned ? (add ? r >= (int64_t(1) << width) : r >= 0) : r >= 0;
            if (g) ge |= bytes ? (1u << i) : (3u << (2 * i));
        } else if (kind == 1) {
            // The parallel saturating forms do not touch Q, so the flag from the helper is
            // dropped.
            bool ignored = false;
            out = (is_unsigned ? unsigned_sat(r, width, ignored) : uint32_t(signed_sat(r, width, ignored))) & lane_mask;
        } else {
            // The sum is held in 64 bits and keeps its carry until the shift: unsigned 0xFF + 0xFF
            // is 0x1FE and halves to 0xFF.
            out = uint32_t(r >> 1) & lane_mask;
        }
        result |= out << (i * width);
    }
    set(d, result);
    if (kind == 0) k.ge = ge;
}

void Exec::multiply(uint32_t h1, uint32_t h2) {
    uint32_t op1 = bits(h1, 6, 4), n = h1 & 15, a = h2 >> 12, d = bits(h2, 11, 8), m = h2 & 15;
    // An accumulator field of 15 means no accumulator, so it contributes zero.
    uint32_t rn = k.r[n], rm = k.r[m], ra = a == 15 ? 0 : k.r[a];
    bool accumulate = a != 15;
    cost = accumulate ? kCost[int(Cost::Mac)] : kCost[int(Cost::Alu)];
    auto lo = [](uint32_t x) { return int32_t(int16_t(x)); };
    auto hi = [](uint32_t x) { return int32_t(int16_t(x >> 16)); };
    switch (op1) {
    case 0:
        if (bits(h2, 7, 4) == 0) { set(d, rn * rm + ra); return; }
        if (bits(h2, 7, 4) == 1 && accumulate) { set(d, k.r[a] - rn * rm); return; }
        undefined();
    case 1: {
        if (bits(h2, 7, 6)) undefined();
        int32_t x = bit(h2, 5) ? hi(rn) : lo(rn), y = bit(h2, 4) ? hi(rm) : lo(rm);
        int64_t r = int64_t(x) * y + int32_t(ra);
        // Overflow of the accumulation only raises Q; the result wraps and is not clamped.
        if (r != int32_t(r)) k.q = true;
        set(d, uint32_t(r));
        return;
    }
    case 2: case 4: {
        if (bits(h2, 7, 5)) undefined();
        uint32_t mm = bit(h2, 4) ? ror(rm, 16) : rm;
        int64_t p1 = int64_t(lo(rn)) * lo(mm), p2 = int64_t(hi(rn)) * hi(mm);
        int64_t r = (op1 == 2 ? p1 + p2 : p1 - p2) + int32_t(ra);
        if (r != int32_t(r)) k.q = true;
        set(d, uint32_t(r));
        return;
    }
    case 3: {
        if (bits(h2, 7, 5)) undefined();
        int64_t y = bit(h2, 4) ? hi(rm) : lo(rm);
        int64_t r = ((int64_t(int32_t(rn)) * y) >> 16) + int32_t(ra);
        if (r != int32_t(r)) k.q = true;
        set(d, uint32_t(r));
        return;
    }
    case 5: case 6: {
        if (bits(h2, 7, 5)) undefined();
        if (op1 == 6 && !accumulate) undefined();
        // Modulo 2^64: only the top word of the sum is kept.
        uint64_t product = uint64_t(int64_t(int32_t(rn)) * int32_t(rm));
        uint64_t acc = uint64_t(ra) << 32;
        uint64_t r = op1 == 5 ? acc + product : acc - product;
        // Adding half of the top word's unit rounds to nearest: a sum of 0x180000000 gives 2 where
        // truncation gives 1.
        if (bit(h2, 4)) r += 0x80000000u;
        set(d, uint32_t(r >> 32));
        return;
    }
    default: {
        if (bits(h2, 7, 4)) undefined();
        uint32_t sum = 0;
        for (int i = 0; i < 4; ++i) {
            int x = int((rn >> (8 * i)) & 0xFF) - int((rm >> (8 * i)) & 0xFF);
            sum += uint32_t(x < 0 ? -x : x);
        }
        set(d, sum + ra);
        return;
    }
    }
}

void Exec::long_multiply(uint32_t h1, uint32_t h2) {
    uint32_t op1 = bits(h1, 6, 4), op2 = bits(h2, 7, 4);
    uint32_t n = h1 & 15, lo_reg = h2 >> 12, hi_reg = bits(h2, 11, 8), m = h2 & 15;
    uint32_t rn = k.r[n], rm = k.r[m];
    // Both halves are read up front because the same registers receive the result.
    uint64_t acc = (uint64_t(k.r[hi_reg]) << 32) | k.r[lo_reg];
    uint64_t r;
    cost = kCost[int(Cost::LongMul)];
    auto lo16 = [](uint32_t x) { return int64_t(int16_t(x)); };
    auto hi16 = [](uint32_t x) { return int64_t(int16_t(x >> 16)); };
    if ((op1 == 1 || op1 == 3) && op2 == 0xF) {  // SDIV, UDIV
        if (lo_reg != 15) undefined();
        cost = kCost[int(Cost::Divide)];
        // Division by zero yields 0 unless CCR asks for a trap. The quotient goes to the register
        // named in bits 11:8, and the other field has to be 15.
        if (rm == 0) {
            if (k.ccr & (1u << 4)) k.fault(kUsageFault, 1u << 25);  // DIVBYZERO
            set(hi_reg, 0);
            return;
        }
        if (op1 == 1) {
            // INT32_MIN / -1 does not fit and is undefined in C++, so the dividend is returned,
            // which is the wrapped quotient.
            int32_t a = int32_t(rn), b = int32_t(rm);
            set(hi_reg, (a == INT32_MIN && b == -1) ? uint32_t(a) : uint32_t(a / b));
        } else {
            set(hi_reg, rn / rm);
        }
        return;
    }
    switch ((op1 << 4) | op2) {
    case 0x00: r = uint64_t(int64_t(int32_t(rn)) * int32_t(rm)); break;
    case 0x20: r = uint64_t(rn) * rm; break;
    case 0x40: r = acc + uint64_t(int64_t(int32_t(rn)) * int32_t(rm)); break;
    case 0x48: case 0x49: case 0x4A: case 0x4B: {
        int64_t x = bit(h2, 5) ? hi16(rn) : lo16(rn), y = bit(h2, 4) ? hi16(rm) : lo16(rm);
        r = acc + uint64_t(x * y);
        break;
    }
    case 0x4C: case 0x4D: case 0x5C: case 0x5D: {
        uint32_t mm = bit(h2, 4) ? ror(rm, 16) : rm;
        int64_t p1 = lo16(rn) * lo16(mm), p2 = hi16(rn) * hi16(mm);
        r = acc + uint64_t(op1 == 4 ? p1 + p2 : p1 - p2);
        break;
    }
    case 0x60: r = acc + uint64_t(rn) * rm; break;
    // Adding two separate words cannot overflow: the largest product plus twice 0xFFFFFFFF is
    // exactly 2^64 - 1.
    case 0x66: r = uint64_t(rn) * rm + k.r[lo_reg] + k.r[hi_reg]; break;
    default: undefined();
    }
    set(lo_reg, uint32_t(r));
    set(hi_reg, uint32_t(r >> 32));
}

void Exec::coprocessor(uint32_t h1, uint32_t h2) {
    // Only coprocessor numbers 10 and 11, the FP unit, are present. fp_enter runs before decoding,
    // so a disabled unit is reported ahead of any fault in the instruction itself.
    if ((bits(h2, 11, 8) & 0xE) != 0xA) k.fault(kUsageFault, 1u << 19);  // NOCP
    fp_enter();
    fp_execute(*this, h1, h2);
}


// ---- exceptions ----

namespace {
constexpr uint32_t kCfsrUndefinstr = 1u << 16;
constexpr uint32_t kCfsrStkof = 1u << 20;
}  // namespace

int Core::group_priority(int exception) const {
    if (exception == kReset) return -3;
    if (exception == kNmi) return -2;
    if (exception == kHardFault) return -1;
    // Smaller numbers are more urgent. prigroup sets how many low bits are left out of preemption:
    // at 4 the mask is 0x1F, so 0x5F and 0x40 count as equal. The three fixed priorities above are
    // not affected.
    uint32_t subgroup_mask = (2u << prigroup) - 1;
    return int(priority_[exception] & ~subgroup_mask);
}

int Core::execution_priority() const {
    // 256 lies below every configurable priority and stands for nothing active. The whole active
    // list is searched since a handler's priority can be changed while it runs, so the newest
    // entry need not be the most urgent.
    int highest = 256;
    for (int e : active_list_) highest = std::min(highest, group_priority(e));
    int boosted = 256;
    // Zero switches this mask off rather than meaning the highest priority.
    if (basepri) boosted = int(basepri & ~((2u << prigroup) - 1));
    if (primask) boosted = 0;
    if (faultmask) boosted = -1;
    return std::min(highest, boosted);
}

void Core::set_pending(int exception, bool pending) {
    // Leaving early when nothing changes keeps pending_count_ exact; best_pending stops its search
    // by that count and step_synced skips the exception check when it is 0.
    if (pending_[exception] == pending) return;
    pending_[exception] = pending;
    best_known_ = false;
    pending_count_ += pending ? 1 : -1;
}

int Core::best_pending() const {
    // The remembered answer also rests on enables and priorities, so whatever changes those has to
    // clear best_known_. A new prigroup is noticed here by comparison.
    if (best_known_ && best_prigroup_ == prigroup) return best_;
    int best = -1, best_priority = 1000;
    // Checked before every instruction while anything is pending: stop at the last pending one.
    int left = pending_count_;
    for (int e = 1; e < kExceptions && left; ++e) {
        if (!pending_[e]) continue;
        --left;
        // Only external interrupts are filtered by their enable bit. The strict comparison below
        // keeps the first find, so equal priorities go to the lowest exception number.
        if (e >= kIrq0 && !enabled_[e]) continue;
        int p = group_priority(e);
        if (p < best_priority) { best = e; best_priority = p; }
    }
    best_known_ = true;
    best_ = best;
    best_prigroup_ = prigroup;
    return best;
}

bool Core::exception_entry_pending() {
    int e = best_pending();
    // An equal priority does not preempt; the exception stays pending until the present level
    // drops.
    if (e < 0 || group_priority(e) >= execution_priority()) return false;
    take_exception(e);
    return true;
}

int Core::escalate(int exception) {
    // The enable bits for MemManage and the faults numbered after it start at bit 16 of shcsr. A
    // fault that is disabled, or not urgent enough to preempt the current code, becomes a
    // HardFault with the FORCED bit set.
    bool enabled = exception == kHardFault || (shcsr & (1u << (16 + exception - kMemManage)));
    if (exception != kHardFault && (!enabled || group_priority(exception) >= execution_priority())) {
        hfsr |= 1u << 30;  // FORCED
        return kHardFault;
    }
    return exception;
}

void Core::fault(int exception, uint32_t cfsr_bits) {
    // Recorded first, so a HardFault handler still finds the original cause here. The function
    // always leaves by throwing, and a HardFault raised at HardFault or NMI priority turns into
    // the lockup signal.
    cfsr |= cfsr_bits;
    exception = escalate(exception);
    if (exception == kHardFault && execution_priority() <= -1) throw Fault{-4};
    throw Fault{exception};
}

void Core::switch_stack(bool use_psp) {
    // r[13] always holds the stack in use; the other one waits in msp/psp.
    if (use_psp) { msp = r[13]; r[13] = psp; }
    else { psp = r[13]; r[13] = msp; }
}

void Core::set_sp(uint32_t value) {
    bool on_psp = (control & 2) && !handler_mode();
    uint32_t limit = on_psp ? psplim : msplim;
    // Equal to the limit is still allowed. The throw comes before the assignment, so SP keeps its
    // old value when the check fails.
    if (value < limit) fault(kUsageFault, kCfsrStkof);
    r[13] = value;
}

void Core::lazy_fp_save() {
    if (!(fpccr & 1)) return;  // LSPACT
    // The space was reserved in the frame at entry: fill it now, before the registers change.
    // A fault here stops the FP instruction; the save stays owed (LSPACT) until one completes.
    lazy_saving_ = true;
    try {
        // These go through the ordinary write(), so the MPU and the bus can refuse them, and
        // lazy_saving_ makes such a fault report itself as a lazy save.
        for (int i = 0; i < 16; ++i) write(fpcar + 4 * i, 4, s[i]);
        write(fpcar + 64, 4, fpscr);
    } catch (...) {
        lazy_saving_ = false;
        throw;
    }
    lazy_saving_ = false;
    fpccr &= ~1u;
}

void Core::take_exception(int exception) {
    if (abandoned_return_) {
        // A fault while unstacking: the frame stays where it is and the fault's handler is
        // chained in with the EXC_RETURN that failed, so that its return tries again.
        uint32_t exc_return = abandoned_return_;
        abandoned_return_ = 0;
        enter_handler(exception, exc_return);
        return;
    }
    bool thread_psp = (control & 2) && !handler_mode();
    bool extended = (control & 4) != 0;
    // The basic frame is 8 words. The extended one is 26: those 8, 16 FP registers, fpscr and a
    // spare word that keeps the size a multiple of 8.
    uint32_t frame_size = extended ? 0x68 : 0x20;
    uint32_t sp = r[13];
    // Frames start on 8-byte boundaries. SP 0x20001004 less 0x20 is 0x20000FE4, which rounds down
    // to 0x20000FE0, and bit 9 of the saved xPSR records the 4 bytes skipped so that the return
    // restores 0x20001004.
    uint32_t frame = (sp - frame_size) & ~7u;
    bool realigned = ((sp - frame_size) & 4) != 0;
    uint32_t limit = thread_psp ? psplim : msplim;
    uint32_t return_address = r[15];
    uint32_t saved_xpsr = xpsr() | (realigned ? (1u << 9) : 0);
    bool overflow = frame < limit;
    int derived = 0;  // a fault of the stacking itself
    if (!overflow) {
        stacking_ = true;
        try {
            write(frame + 0x00, 4, r[0]);
            write(frame + 0x04, 4, r[1]);
            write(frame + 0x08, 4, r[2]);
            write(frame + 0x0C, 4, r[3]);
            write(frame + 0x10, 4, r[12]);
            write(frame + 0x14, 4, r[14]);
            write(frame + 0x18, 4, return_address);
            write(frame + 0x1C, 4, saved_xpsr);
            if (extended) {
                if (fpccr & (1u << 30)) {  // LSPEN: reserve the space, save on first FP use
                    fpcar = frame + 0x20;
                    fpccr |= 1u;
                } else {
                    for (int i = 0; i < 16; ++i) write(frame + 0x20 + 4 * i, 4, s[i]);
                    write(frame + 0x60, 4, fpscr);
                }
            }
        } catch (const Fault& f) {
            derived = f.exception;  // MSTKERR or STKERR: the rest of the frame is lost
        }
        stacking_ = false;
        r[13] = frame;
    } else {
        cfsr |= kCfsrStkof;
        // Nothing is written below the limit. SP stops at the limit itself and a UsageFault is
        // weighed against the exception being entered, like a stacking fault.
        r[13] = limit;
        derived = kUsageFault;
    }
    if (derived) {
        // The derived fault is taken in place of the exception being entered when it has the
        // higher priority (a late arrival onto the frame already stacked; the other stays
        // pending), and is pended behind it otherwise. One that may not preempt escalates.
        derived = escalate(derived);
        int p = group_priority(derived), q = group_priority(exception);
        if (p < q || (p == q && derived < exception)) {
            set_pending(exception);
            exception = derived;
        } else {
            set_pending(derived);
        }
    }
    // Built while the interrupted mode is still current, since enter_handler changes it. Thread
    // mode on the process stack without FP state gives 0xFFFFFFFD once bit 6 is added, the main
    // stack 0xFFFFFFF9, and an interrupted handler 0xFFFFFFF1.
    uint32_t exc_return = 0xFFFFFFA1u | (extended ? 0 : 0x10) | (handler_mode() ? 0 : 0x8) | (thread_psp ? 0x4 : 0);
    // Handler mode always runs on the main stack.
    if (thread_psp) {
        psp = r[13];
        r[13] = msp;
    }
    enter_handler(exception, exc_return | 0x40);  // S: secure stack frame
}

void Core::late_arrival() {
    // Events that came due while the frame was being stacked: an exception they pend that would
    // preempt the one just entered takes its vector fetch over, on the same frame, and the one
    // entered waits, pending. The entry costs what one entry costs.
    if (cycles < event_at) return;
    bus_.event();
    mpu_sync();
    int e = best_pending();
    if (e < 0 || group_priority(e) >= execution_priority()) return;
    int entered = int(ipsr);
    // enter_handler has just put this exception at the end of the list, so pop_back removes the
    // right one. It goes back to pending and runs after the newcomer, whose handler gets the same
    // return value in r[14].
    active_[entered] = false;
    active_list_.pop_back();
    set_pending(entered);
    enter_handler(e, r[14]);
    if (!uniform_cost) cycles -= kCostExceptionEntry;
}

void Core::enter_handler(int exception, uint32_t exc_return) {
    r[14] = exc_return;
    set_pending(exception, false);
    active_[exception] = true;
    active_list_.push_back(exception);
    ipsr = uint32_t(exception);
    itstate = 0;
    control &= ~0xCu;  // FPCA, SFPA: the handler starts without FP context
    exclusive_monitor = false;
    event_register = true;
    uint32_t vector = 0;
    // A failed vector read cannot be reported by another handler in the usual way, so the core
    // locks up here, and callers test locked_up_ after every entry.
    try {
        vector = read(vtor + 4 * uint32_t(exception), 4);
    } catch (Fault&) {
        lockup_reason = "vector read failed";
        locked_up_ = true;
    }
    r[15] = vector & ~1u;
    if (!uniform_cost) cycles += kCostExceptionEntry;
}

void Core::exception_return(uint32_t exc_return) {
    // Cleared first so that a fault raised by the checks below stacks a fresh frame; a leftover
    // value would make take_exception chain onto an old one.
    abandoned_return_ = 0;
    int returning = int(ipsr);
    // INVPC: a return from an exception that is not active, or an EXC_RETURN this secure-only
    // core never hands out (reserved bits, a non-secure frame, callee registers stacked).
    bool well_formed = (exc_return & 0xFFFFFF82u) == 0xFFFFFF80u && (exc_return & 0x60u) == 0x60u &&
                       (exc_return & 1u);
    if (returning < 1 || !active_[returning] || !well_formed) fault(kUsageFault, 1u << 18);
    // The exception stops being active before its frame is read, so a fault in unstacking is
    // judged at the priority of the code returned to. The list is searched because the returning
    // exception need not be its last entry.
    active_[returning] = false;
    for (size_t i = 0; i < active_list_.size(); ++i)
        if (active_list_[i] == returning) { active_list_.erase(active_list_.begin() + long(i)); break; }
    // The NVIC samples a level-sensitive line as the handler returns.
    if (line_level_[returning]) set_pending(returning);
    // Leaving any handler except NMI's lifts FAULTMASK.
    if (returning != kNmi) faultmask = 0;
    bool to_thread = exc_return & 0x8;
    bool to_psp = to_thread && (exc_return & 0x4);
    bool extended = !(exc_return & 0x10);
    // The handler has been running on the main stack, so r[13] is the main stack pointer here and
    // psp still holds the process one.
    uint32_t frame = to_psp ? psp : r[13];
    // The whole frame is read before anything changes: a fault on the way abandons the return
    // and leaves the registers and the frame as they were.
    uint32_t words[8], fp[17];
    bool fp_saved = extended && !(fpccr & 1u);  // LSPACT: never saved, the registers still hold it
    unstacking_ = true;
    try {
        for (uint32_t i = 0; i < 8; ++i) words[i] = read(frame + 4 * i, 4);
        if (fp_saved)
            for (uint32_t i = 0; i < 17; ++i) fp[i] = read(frame + 0x20 + 4 * i, 4);
    } catch (...) {
        unstacking_ = false;
        abandoned_return_ = exc_return;
        throw;
    }
    unstacking_ = false;
    if (to_psp) {
        msp = r[13];
        r[13] = psp;
    }
    r[0] = words[0];
    r[1] = words[1];
    r[2] = words[2];
    r[3] = words[3];
    r[12] = words[4];
    r[14] = words[5];
    uint32_t pc = words[6];
    uint32_t psr = words[7];
    uint32_t frame_size = extended ? 0x68 : 0x20;
    // The save that was owed is no longer needed, because the registers still hold this context's
    // values. Dropping the flag stops a later FP instruction from writing to a frame that has been
    // popped.
    if (extended && !fp_saved) fpccr &= ~1u;
    if (fp_saved) {
        for (int i = 0; i < 16; ++i) s[i] = fp[i];
        fpscr = fp[16];
    }
    // Gives back the frame and, when bit 9 says so, the 4 bytes of alignment that take_exception
    // skipped.
    r[13] = frame + frame_size + ((psr & (1u << 9)) ? 4 : 0);
    r[15] = pc & ~1u;
    set_apsr(psr);
    itstate = ((psr >> 25) & 3) | (((psr >> 10) & 0x3F) << 2);
    ipsr = to_thread ? 0 : (psr & 0x1FF);
    control = (control & ~0xCu) | (extended ? 0xCu : 0u);
    if (to_thread) control = (control & ~2u) | (to_psp ? 2u : 0u);
    exclusive_monitor = false;
    // Lets the next step see that an exception taken straight away is a tail chain and charge less
    // for it.
    just_returned_ = true;
}

void Core::reset(uint32_t vector_table) {
    std::memset(r, 0, sizeof r);
    std::memset(s, 0, sizeof s);
    n = z = c = v = q = false;
    ge = itstate = fpscr = primask = basepri = faultmask = control = 0;
    msp = psp = msplim = psplim = ipsr = 0;
    cfsr = hfsr = mmfar = bfar = shcsr = 0;
    ccr = 0x201;
    cpacr = 0;
    prigroup = 0;
    mpu_ctrl = 0;
    mpu_changed();
    event_register = exclusive_monitor = false;
    fpcar = 0;
    // Bits 31 and 30: FP state is tracked automatically and its saving is put off, which fp_enter
    // and take_exception act on.
    fpccr = 0xC0000000u;
    fpdscr = 0;
    vtor = vector_table;
    for (int e = 0; e < kExceptions; ++e) {
        pending_[e] = active_[e] = enabled_[e] = line_level_[e] = false;
        priority_[e] = 0;
    }
    best_known_ = false;
    pending_count_ = 0;
    active_list_.clear();
    locked_up_ = false;
    lockup_reason.clear();
    unstacking_ = lazy_saving_ = false;
    abandoned_return_ = 0;
    // Done last, when the MPU is off and vtor is set. The table's first word is the stack pointer
    // and the second the start address, so memory must be mapped and the image loaded before the
    // call. The cycle and instruction counts run on across a reset.
    r[13] = read(vtor, 4) & ~3u;
    r[15] = read(vtor + 4, 4) & ~1u;
}

Stop Core::step() {
    mpu_sync();  // the host may have set the MPU up since the last call
    return step_synced();
}

Stop Core::step_synced() {
    if (locked_up_) return Stop::Lockup;
    // Devices come first, so that an interrupt they raise at this cycle is considered before the
    // next instruction.
    if (cycles >= event_at) {
        bus_.event();
        mpu_sync();
    }
    if (pending_count_ && exception_entry_pending()) {
        // An entry right after a return skips the unstacking and stacking between them, so both
        // full charges are taken back and the tail-chain cost is put in their place. Taking an
        // exception is a step of its own and executes no instruction.
        if (just_returned_ && !uniform_cost) cycles -= kCostExceptionEntry + kCostExceptionReturn - kCostTailChain;
        just_returned_ = false;
        if (!locked_up_) late_arrival();
        return locked_up_ ? Stop::Lockup : Stop::None;
    }
    just_returned_ = false;
    uint32_t pc = r[15];
    // Tested after pending exceptions, so a stop here means that this instruction is the next to
    // run.
    if (pc == stop_address_) return Stop::Address;
    Exec e{*this, pc, pc};
    int exception;
    try {
        e.execute();
        // Reached only when nothing was thrown; every other way out leaves r[15] for the cases
        // below to set.
        r[15] = e.next;
        cycles += uniform_cost ? uniform_cost : e.cost;
        ++instructions;
        return Stop::None;
    } catch (const Fault& f) {
        exception = f.exception;
    } catch (Undefined&) {
        try {
            // Always throws, and the number caught may be UsageFault, HardFault or the lockup
            // signal, depending on priorities and enables.
            fault(kUsageFault, kCfsrUndefinstr);
        } catch (const Fault& f) {
            exception = f.exception;
        }
    }
    if (exception == -1) return Stop::Breakpoint;  // halted at the BKPT: it has not executed
    ++instructions;
    cycles += uniform_cost ? uniform_cost : 1;
    switch (exception) {
    case -2:
        // The PC moves on before sleeping, so that the interrupt that ends the wait returns behind
        // the instruction. WFE uses up a recorded event and does not sleep at all in that case;
        // WFI below ignores it.
        r[15] = e.next;
        if (event_register) { event_register = false; return Stop::None; }
        return Stop::Sleep;
    case -3:
        r[15] = e.next;
        return Stop::Sleep;
    case -4:
        locked_up_ = true;
        lockup_reason = "fault while at HardFault or NMI priority";
        return Stop::Lockup;
    case kSvCall:
        // An SVC has completed, so its frame returns to the following instruction. If its priority
        // does not allow it to preempt it is forced to a HardFault, and to a lockup when already
        // at that level.
        r[15] = e.next;
        if (group_priority(kSvCall) >= execution_priority()) {
            if (execution_priority() <= -1) {
                locked_up_ = true;
                lockup_reason = "SVC at HardFault priority";
                return Stop::Lockup;
            }
            hfsr |= 1u << 30;
            exception = kHardFault;
        }
        break;
    default:
        if (stop_on_fault) {
            // Nothing is stacked: the fault is handed to the host with r[15] still on the
            // instruction, which is not counted as executed.
            --instructions;
            fault_raised = exception;
            return Stop::Fault;
        }
        break;  // a fault: the frame returns to the faulting instruction
    }
    take_exception(exception);
    return locked_up_ ? Stop::Lockup : Stop::None;
}

Stop Core::run(uint64_t max_instructions) {
    mpu_sync();
    uint64_t end = instructions + max_instructions;
    // One sync before the loop is enough, since stores and device events renew it themselves. The
    // limit counts instructions, so steps that only enter an exception do not use it up, and any
    // other stop ends the run early.
    while (instructions < end) {
        Stop stop = step_synced();
        if (stop != Stop::None) return stop;
    }
    return Stop::StepLimit;
}

#include "fp.inc"

}  // namespace armv8m
