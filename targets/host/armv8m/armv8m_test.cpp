// What the differential test against QEMU cannot reach: exception entry and return (basic and
// extended frames, EXC_RETURN, alignment, lazy FP stacking), tail-chaining, priorities and
// masks, faults with their status registers and escalation, lockup, and the cycle cost of a
// known sequence.
#include "armv8m/armv8m.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

#include "armv8m/cycles.h"
#include "armv8m/system_control.h"

namespace {

using armv8m::Core;
using armv8m::Stop;

// Code addresses are kept without the Thumb bit; it is added only where a vector table entry is
// written. A program counter read back from the core is therefore compared with the plain
// constant.
constexpr uint32_t kFlash = 0x00000000, kRam = 0x20000000;
constexpr uint32_t kCode = 0x100, kHandler = 0x400, kHardFaultHandler = 0x500, kStackTop = 0x20008000;
constexpr uint16_t kBxLr = 0x4770, kNop = 0xBF00, kUdf = 0xDE00;

// Stands in for all space outside flash and RAM. Any load that gets here is a bus error, even in
// the system control space; a store succeeds only when scs is set and owns the address. Fault
// tests rely on this by using 0x40000000 as an address where nothing answers.
class NoBus : public armv8m::Bus {
public:
    bool read(uint32_t, unsigned, uint32_t&) override { return false; }
    bool write(uint32_t address, unsigned size, uint32_t value) override {
        // A null scs must be ruled out before it is used, since a test that attaches none still
        // sends stores here.
        if (!scs || !armv8m::SystemControl::owns(address)) return false;
        scs->write(address, size, value);
        return true;
    }
    armv8m::SystemControl* scs = nullptr;  // the system control space, when a test puts one on
    void event() override {
        // Calling an empty std::function would throw, so boards that schedule nothing are covered
        // by the check.
        if (on_event) on_event();
    }
    std::function<void()> on_event;  // what comes due at the core's event_at
};

// A core with 64 KiB of code at 0 (vector table first) and 32 KiB of RAM, the thread code at
// kCode, every exception's handler at kHandler except HardFault's.
struct Board {
    // Members are built in declaration order, so the bus exists before the core that keeps a
    // reference to it. The core also keeps raw pointers into flash and ram: neither vector may be
    // resized, and a copied Board would have a core still tied to the original.
    NoBus bus;
    Core core{bus};
    std::vector<uint8_t> flash = std::vector<uint8_t>(0x10000), ram = std::vector<uint8_t>(0x8000);

    Board() {
        core.map_memory(kFlash, uint32_t(flash.size()), flash.data());
        core.map_memory(kRam, uint32_t(ram.size()), ram.data());
        // The table has to be in flash before core.reset(0) below, because reset loads SP from
        // word 0 and the PC from word 4.
        word(0, kStackTop);
        word(4, kCode | 1);
        // Entries 2 to 63 serve exceptions up to IRQ 47 and end at 4 * 64 = 0x100, exactly where
        // kCode starts. A larger bound would overwrite the thread code, and an interrupt above 47
        // can be pended on this board but has no vector to be taken through.
        for (int e = 2; e < 64; ++e) word(uint32_t(4 * e), (e == armv8m::kHardFault ? kHardFaultHandler : kHandler) | 1);
        code(kHandler, {kBxLr});
        // A branch to itself keeps the core in HardFault, so a test that steps on does not fall
        // through into blank flash.
        code(kHardFaultHandler, {0xE7FE});  // b .
        core.reset(0);
        // These grants come after the reset because reset clears the special registers; set
        // earlier, they would be lost. A test that resets again has to set what it needs once
        // more.
        core.shcsr = 7u << 16;      // MemManage, BusFault, UsageFault enabled
        core.cpacr = 0x00F00000u;  // the FPU granted, as start-up code does
    }
    // Writes go straight to the host buffer, not through the core, so they need no mapping
    // permission and cost no cycles. The address doubles as the index because flash starts at 0.
    void word(uint32_t address, uint32_t value) { std::memcpy(&flash[address], &value, 4); }
    void code(uint32_t address, const std::vector<uint16_t>& halfwords) {
        for (uint16_t h : halfwords) {
            std::memcpy(&flash[address], &h, 2);
            address += 2;
        }
    }
    // The address must lie in RAM with four bytes left: it is turned into an index by subtracting
    // kRam and is not range checked.
    uint32_t ram_word(uint32_t address) const {
        uint32_t v;
        std::memcpy(&v, &ram[address - kRam], 4);
        return v;
    }
    // n counts external interrupts, so IRQ 3 is exception 16 + 3 = 19. Nothing is taken here: the
    // next step() spends itself on the exception entry, without running a thread instruction, if
    // priorities and masks allow it.
    void irq(int n, uint8_t priority = 0x80) {
        core.set_enabled(armv8m::kIrq0 + n, true);
        core.set_priority(armv8m::kIrq0 + n, priority);
        core.set_pending(armv8m::kIrq0 + n);
    }
};

// One interrupted context. The flags choose the stack, the padding and the frame size, and
// exc_return is the LR value the handler must then receive.
struct EntryCase {
    const char* name;
    bool on_psp;
    bool misaligned;  // SP % 8 == 4 when the exception comes
    bool fp_active;   // the interrupted context has used the FPU (extended frame)
    uint32_t exc_return;
};

class ExceptionEntry : public ::testing::TestWithParam<EntryCase> {};

// The first step is the entry and the second is the handler's BX LR. Between them the test reads
// the frame from RAM and spoils registers, so the final checks can pass only if the return really
// loaded them.
TEST_P(ExceptionEntry, StacksTheFrameAndReturnRestoresTheContext) {
    const EntryCase& p = GetParam();
    Board b;
    b.code(kCode, {kNop, kNop});
    Core& k = b.core;
    uint32_t sp = p.misaligned ? 0x20004004 : 0x20004000;
    if (p.on_psp) {
        // psp is filled while it is still the banked copy. switch_stack then makes it r[13] and
        // banks the main SP, which is why the handler is later expected to start at kStackTop.
        k.psp = sp;
        k.control |= 2;
        k.switch_stack(true);
    } else {
        k.r[13] = sp;
    }
    // Bit 2 of CONTROL (FPCA) says the context has used the FPU. Setting it directly asks for an
    // extended frame without running an FP instruction first.
    if (p.fp_active) k.control |= 4;
    for (int i = 0; i < 13; ++i) k.r[i] = 0x1000 + uint32_t(i);
    k.r[14] = 0x0000ABCD;
    // 0xA8000000 sets N, C and Q and leaves Z and V clear, so a flag that is swapped or dropped on
    // the way through the frame shows up.
    k.set_apsr(0xA8000000u);
    k.s[0] = 0x3F800000u;
    b.irq(3);
    ASSERT_EQ(k.step(), Stop::None);

    // A basic frame is 8 words, 0x20 bytes. The extended one adds S0-S15, FPSCR and a reserved
    // word: 26 words, 0x68 bytes.
    uint32_t frame_size = p.fp_active ? 0x68 : 0x20;
    // The frame is aligned down to 8 bytes. From 0x20004004 a basic frame gives 0x20003FE4,
    // rounded to 0x20003FE0; an extended one gives 0x20003F9C, rounded to 0x20003F98.
    uint32_t frame = (sp - frame_size) & ~7u;
    EXPECT_EQ(k.ipsr, uint32_t(armv8m::kIrq0 + 3));
    EXPECT_EQ(k.r[15], kHandler);
    EXPECT_EQ(k.r[14], p.exc_return);
    EXPECT_EQ(k.r[13], p.on_psp ? kStackTop : frame) << "handlers run on the main stack";
    if (p.on_psp) EXPECT_EQ(k.psp, frame);
    // The frame order is r0-r3, r12, LR, return address, xPSR, so offset 0x10 holds r12 and not
    // r4.
    EXPECT_EQ(b.ram_word(frame + 0x00), 0x1000u);
    EXPECT_EQ(b.ram_word(frame + 0x10), 0x100Cu);
    EXPECT_EQ(b.ram_word(frame + 0x14), 0x0000ABCDu);
    // The interrupt came before the first NOP ran, so the return address is that NOP itself.
    EXPECT_EQ(b.ram_word(frame + 0x18), kCode);
    // The stacked xPSR is the flags plus the Thumb bit, 0xA8000000 | 1 << 24. Bit 9 records that 4
    // bytes of padding were inserted, which the return needs to find the old SP.
    EXPECT_EQ(b.ram_word(frame + 0x1C), 0xA9000000u | (p.misaligned ? 1u << 9 : 0u));
    EXPECT_EQ(k.control & 4, 0u) << "the handler starts without FP context";
    EXPECT_EQ(k.fpccr & 1, p.fp_active ? 1u : 0u) << "lazy stacking: space reserved, LSPACT set";

    // Overwriting the values makes the checks below prove a restore; left alone, they would match
    // even if nothing had been unstacked.
    k.r[0] = k.r[12] = 0;
    k.set_apsr(0);
    ASSERT_EQ(k.step(), Stop::None);  // bx lr
    EXPECT_EQ(k.ipsr, 0u);
    EXPECT_EQ(k.r[15], kCode);
    // For the realigned case the return computes 0x20003FE0 + 0x20 = 0x20004000 and adds 4 because
    // bit 9 of the stacked xPSR is set, giving back 0x20004004.
    EXPECT_EQ(k.r[13], sp);
    EXPECT_EQ(k.r[0], 0x1000u);
    EXPECT_EQ(k.r[12], 0x100Cu);
    EXPECT_EQ(k.r[14], 0x0000ABCDu);
    EXPECT_EQ(k.apsr(), 0xA8000000u);
    EXPECT_EQ(k.control & 2, p.on_psp ? 2u : 0u);
    EXPECT_EQ(k.control & 4, p.fp_active ? 4u : 0u);
    // The handler ran no FP instruction, so the reserved space was never filled. The return just
    // drops the pending save, and s[0] is still right because it never left the register.
    EXPECT_EQ(k.fpccr & 1, 0u);
    EXPECT_EQ(k.s[0], 0x3F800000u);
    EXPECT_FALSE(k.active(armv8m::kIrq0 + 3));
}

// In EXC_RETURN, bit 2 selects the process stack and bit 4 is clear for an extended frame. Hence
// F9 becomes FD for the process stack, E9 for an FP frame and ED for both.
INSTANTIATE_TEST_SUITE_P(Frames, ExceptionEntry, ::testing::Values(
    EntryCase{"MainStack", false, false, false, 0xFFFFFFF9u},
    EntryCase{"ProcessStack", true, false, false, 0xFFFFFFFDu},
    EntryCase{"RealignedFrame", false, true, false, 0xFFFFFFF9u},
    EntryCase{"ExtendedFrame", false, false, true, 0xFFFFFFE9u},
    EntryCase{"ExtendedFrameOnProcessStack", true, true, true, 0xFFFFFFEDu}),
    [](const auto& info) { return std::string(info.param.name); });

// Three steps: entry reserves the FP area and saves nothing there, VMOV triggers the save before
// it writes s0, and BX LR reloads from the frame.
TEST(LazyFpStacking, TheHandlersFirstFpInstructionSavesTheInterruptedRegisters) {
    Board b;
    b.code(kCode, {kNop});
    // vmov s0, r0 ; bx lr
    b.code(kHandler, {0xEE00, 0x0A10, kBxLr});
    Core& k = b.core;
    k.r[13] = 0x20004000;
    k.control |= 4;
    k.s[0] = 0x40490FDBu;
    // S15 is the last register the frame holds, so checking it together with S0 covers both ends
    // of the saved range.
    k.s[15] = 0x12345678u;
    k.fpscr = 0x00400010u;
    // r0 = 0 makes the VMOV write a value different from the thread's s0, so the stacked copy
    // shows whether the save came before the write.
    k.r[0] = 0;
    b.irq(0);
    ASSERT_EQ(k.step(), Stop::None);
    // 0x20004000 - 0x68 = 0x20003F98. The FP area starts 0x20 above it, at 0x20003FB8; S15 is at
    // offset 0x5C and FPSCR at 0x60.
    uint32_t frame = 0x20004000 - 0x68;
    EXPECT_EQ(k.fpcar, frame + 0x20);
    ASSERT_EQ(k.step(), Stop::None);  // vmov: the lazy save happens first
    EXPECT_EQ(k.fpccr & 1, 0u);
    EXPECT_EQ(b.ram_word(frame + 0x20), 0x40490FDBu);
    EXPECT_EQ(b.ram_word(frame + 0x20 + 15 * 4), 0x12345678u);
    EXPECT_EQ(b.ram_word(frame + 0x60), 0x00400010u);
    EXPECT_EQ(k.s[0], 0u);
    ASSERT_EQ(k.step(), Stop::None);  // bx lr: the saved registers come back
    EXPECT_EQ(k.s[0], 0x40490FDBu);
    EXPECT_EQ(k.fpscr, 0x00400010u);
    EXPECT_EQ(k.r[13], 0x20004000u);
}

// Reading FPSCR counts as an FP instruction: VMRS first saves the thread's value to the frame,
// then loads FPSCR from fpdscr, then reads it. Without that order r1 would show the thread's
// 0x80400017.
TEST(LazyFpStacking, AHandlersFirstFpInstructionStartsFromTheDefaultFpscr) {
    Board b;
    b.code(kCode, {kNop});
    b.code(kHandler, {0xEEF1, 0x1A10, kBxLr});  // vmrs r1, fpscr ; bx lr
    Core& k = b.core;
    k.r[13] = 0x20004000;
    k.control |= 4;
    k.fpscr = 0x80400017u;
    k.fpdscr = 0x00C00000u;  // round towards zero
    b.irq(0);
    ASSERT_EQ(k.step(), Stop::None);
    ASSERT_EQ(k.step(), Stop::None);
    EXPECT_EQ(k.r[1], 0x00C00000u);
    ASSERT_EQ(k.step(), Stop::None);
    EXPECT_EQ(k.fpscr, 0x80400017u) << "the thread's FPSCR comes back from the frame";
}

// Both interrupts have priority 0x80, so the lower number, IRQ 1, is entered first. Its BX LR
// leaves the frame where it is, and the following step enters IRQ 2 on that same frame.
TEST(TailChaining, ThePendingExceptionIsTakenOnReturnWithoutUnstacking) {
    Board b;
    b.code(kCode, {kNop});
    Core& k = b.core;
    k.r[13] = 0x20004000;
    b.irq(1);
    b.irq(2);
    ASSERT_EQ(k.step(), Stop::None);
    EXPECT_EQ(k.ipsr, uint32_t(armv8m::kIrq0 + 1));
    ASSERT_EQ(k.step(), Stop::None);  // bx lr
    ASSERT_EQ(k.step(), Stop::None);  // straight into the next handler
    EXPECT_EQ(k.ipsr, uint32_t(armv8m::kIrq0 + 2));
    // The single counted instruction is the first handler's BX LR; exception entries are steps but
    // not instructions.
    EXPECT_EQ(k.instructions, 1u) << "no thread instruction ran between the handlers";
    // The sum leaves no room for a second full entry or an unstacking, so it would catch a return
    // that popped the frame and pushed it again.
    EXPECT_EQ(k.cycles, uint64_t(armv8m::kCostExceptionEntry + armv8m::kCostTailChain));
    ASSERT_EQ(k.step(), Stop::None);
    EXPECT_EQ(k.ipsr, 0u);
    EXPECT_EQ(k.r[15], kCode);
}

// One mask setting and the verdict expected. active_priority puts the core in a handler of that
// priority before the tested interrupt arrives.
struct MaskCase {
    const char* name;
    uint32_t primask, basepri, faultmask, prigroup;
    int active_priority;  // -1: thread mode
    uint8_t irq_priority;
    bool taken;
};

class Masks : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Masks, DecideWhetherAPendingInterruptPreempts) {
    const MaskCase& p = GetParam();
    Board b;
    b.code(kCode, {kNop, kNop});
    // The NOP gives a refused interrupt something to run in the active handler. With BX LR alone,
    // the step that checks preemption would leave the handler instead.
    b.code(kHandler, {kNop, kBxLr});
    Core& k = b.core;
    k.r[13] = 0x20004000;
    k.prigroup = p.prigroup;
    if (p.active_priority >= 0) {
        b.irq(5, uint8_t(p.active_priority));
        ASSERT_EQ(k.step(), Stop::None);
        ASSERT_EQ(k.ipsr, uint32_t(armv8m::kIrq0 + 5));
    }
    // The masks are set after IRQ 5 has been entered; set before, they could hold back the very
    // handler the case needs active.
    k.primask = p.primask;
    k.basepri = p.basepri;
    k.faultmask = p.faultmask;
    b.irq(9, p.irq_priority);
    ASSERT_EQ(k.step(), Stop::None);
    // The step either enters IRQ 9 or runs one instruction of the current code. A taken interrupt
    // is no longer pending, while a refused one must stay pending and not be lost.
    EXPECT_EQ(k.ipsr == uint32_t(armv8m::kIrq0 + 9), p.taken);
    EXPECT_EQ(k.pending(armv8m::kIrq0 + 9), !p.taken);
}

// PRIMASK raises the execution priority to 0 and FAULTMASK to -1, so even an interrupt at 0 is
// refused. With prigroup 5 only the top two bits preempt: 0x60 falls in group 0x40 and ties with
// 0x40, while 0x20 falls in group 0 and wins.
INSTANTIATE_TEST_SUITE_P(Priorities, Masks, ::testing::Values(
    MaskCase{"Unmasked", 0, 0, 0, 0, -1, 0x80, true},
    MaskCase{"Primask", 1, 0, 0, 0, -1, 0x00, false},
    MaskCase{"BasepriMasksEqual", 0, 0x40, 0, 0, -1, 0x40, false},
    MaskCase{"BasepriLetsHigherThrough", 0, 0x40, 0, 0, -1, 0x20, true},
    MaskCase{"Faultmask", 0, 0, 1, 0, -1, 0x00, false},
    MaskCase{"SamePriorityDoesNotPreempt", 0, 0, 0, 0, 0x40, 0x40, false},
    MaskCase{"HigherPriorityPreempts", 0, 0, 0, 0, 0x40, 0x20, true},
    MaskCase{"SubpriorityDoesNotPreempt", 0, 0, 0, 5, 0x40, 0x60, false},
    MaskCase{"HigherGroupPreempts", 0, 0, 0, 5, 0x40, 0x20, true}),
    [](const auto& info) { return std::string(info.param.name); });

// One instruction and the registers that decide its fate. A zero bfar means no address is checked,
// and a nonzero msplim switches the test to the expectations for a frame that cannot be stacked.
struct FaultCase {
    const char* name;
    std::vector<uint16_t> code;
    uint32_t shcsr, ccr, msplim;
    int exception;
    uint32_t cfsr, hfsr, bfar;
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

// One step both runs the faulting instruction and enters the handler, unlike an interrupt, which
// takes a step of its own.
TEST_P(Faults, AreTakenWithTheirStatusAndEscalateWhenDisabled) {
    const FaultCase& p = GetParam();
    Board b;
    b.code(kCode, p.code);
    Core& k = b.core;
    k.r[13] = 0x20004000;
    k.shcsr = p.shcsr;
    k.ccr = p.ccr;
    k.msplim = p.msplim;
    // 0x20000102 suits halfwords but not words. A plain LDR from it works unless CCR traps
    // unaligned access, while LDRD faults on it regardless.
    k.r[0] = 0x20000102;  // an address off word alignment
    k.r[1] = 0x40000000;  // nothing is mapped there
    k.r[2] = 0;
    ASSERT_EQ(k.step(), Stop::None);
    EXPECT_EQ(k.ipsr, uint32_t(p.exception));
    EXPECT_EQ(k.cfsr, p.cfsr);
    EXPECT_EQ(k.hfsr, p.hfsr);
    if (p.bfar) EXPECT_EQ(k.bfar, p.bfar);
    uint32_t frame = k.r[13];
    if (p.msplim) {
        // The frame would cross the limit too: it is not stacked and SP stops at the limit.
        EXPECT_EQ(k.r[13], p.msplim);
        return;
    }
    EXPECT_EQ(b.ram_word(frame + 0x18), kCode) << "the frame returns to the faulting instruction";
}

constexpr uint32_t kAllFaults = 7u << 16;
constexpr uint32_t kForced = 1u << 30;
// CCR 0x201 is the reset value; 0x211 adds the divide-by-zero trap (bit 4) and 0x209 the unaligned
// trap (bit 3). In the stack limit case SUB SP, #8 would move SP from 0x20004000 to 0x20003FF8,
// below the limit 0x20003FFC, so it is refused.
INSTANTIATE_TEST_SUITE_P(Kinds, Faults, ::testing::Values(
    FaultCase{"UndefinedInstruction", {kUdf}, kAllFaults, 0x201, 0, armv8m::kUsageFault, 1u << 16, 0, 0},
    FaultCase{"UndefinedEscalatesWhenUsageFaultIsOff", {kUdf}, 0, 0x201, 0, armv8m::kHardFault, 1u << 16, kForced, 0},
    FaultCase{"BusErrorOnUnmappedLoad", {0x6808}, kAllFaults, 0x201, 0, armv8m::kBusFault, (1u << 9) | (1u << 15), 0, 0x40000000},
    FaultCase{"DivideByZeroTrapped", {0xFBB0, 0xF0F2}, kAllFaults, 0x211, 0, armv8m::kUsageFault, 1u << 25, 0, 0},
    FaultCase{"UnalignedLdrd", {0xE9D0, 0x2300}, kAllFaults, 0x201, 0, armv8m::kUsageFault, 1u << 24, 0, 0},
    FaultCase{"UnalignedWordTrapped", {0x6800}, kAllFaults, 0x209, 0, armv8m::kUsageFault, 1u << 24, 0, 0},
    FaultCase{"StackLimit", {0xB082}, kAllFaults, 0x201, 0x20003FFC, armv8m::kUsageFault, 1u << 20, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Faults, DivideByZeroWithoutTheTrapGivesZero) {
    Board b;
    b.code(kCode, {0xFBB0, 0xF0F2});  // udiv r0, r0, r2
    // A nonzero dividend tells a written result of 0 from a register the instruction left alone.
    b.core.r[0] = 77;
    b.core.r[2] = 0;
    ASSERT_EQ(b.core.step(), Stop::None);
    EXPECT_EQ(b.core.r[0], 0u);
    EXPECT_EQ(b.core.ipsr, 0u);
}

// With shcsr 0 the first UDF escalates to HardFault. The second runs at HardFault's own priority,
// where no fault can be taken, so the core locks up.
TEST(Faults, AFaultInTheHardFaultHandlerLocksTheCoreUp) {
    Board b;
    b.code(kCode, {kUdf});
    b.code(kHardFaultHandler, {kUdf});
    Core& k = b.core;
    k.shcsr = 0;
    ASSERT_EQ(k.step(), Stop::None);
    ASSERT_EQ(k.ipsr, uint32_t(armv8m::kHardFault));
    EXPECT_EQ(k.step(), Stop::Lockup);
    EXPECT_FALSE(k.lockup_reason.empty());
    EXPECT_EQ(k.run(100), Stop::Lockup) << "a locked-up core stays locked up";
}

TEST(Svc, IsTakenAfterTheInstructionAndEscalatesWhenMasked) {
    for (bool masked : {false, true}) {
        Board b;
        b.code(kCode, {0xDF07, kNop});  // svc #7
        Core& k = b.core;
        // PRIMASK raises the execution priority to 0. SVCall cannot preempt that, and since it is
        // synchronous it cannot wait either, so it becomes a forced HardFault.
        k.primask = masked;
        ASSERT_EQ(k.step(), Stop::None);
        EXPECT_EQ(k.ipsr, uint32_t(masked ? armv8m::kHardFault : armv8m::kSvCall));
        EXPECT_EQ(b.ram_word(k.r[13] + 0x18), kCode + 2) << "SVC returns after itself";
        EXPECT_EQ(k.hfsr, masked ? kForced : 0u);
    }
}

// The loop takes r0 through 2, 1 and 0, so BNE is taken twice and falls through once. Costs depend
// on which way a branch goes, which is why the two cases are priced separately below.
TEST(Cycles, AKnownSequenceCostsWhatTheTableSays) {
    Board b;
    // movs r0, #3 ; 1: subs r0, #1 ; bne 1b ; ldr r1, [r2] ; str r1, [r2, #4] ; push {r4-r7} ;
    // pop {r4-r7} ; bkpt
    b.code(kCode, {0x2003, 0x3801, 0xD1FD, 0x6811, 0x6051, 0xB4F0, 0xBCF0, 0xBE00});
    Core& k = b.core;
    k.r[2] = 0x20000100;
    // PUSH needs mapped RAM under SP, and the load and store need it at r2; a fault would add an
    // entry cost and spoil the sum.
    k.r[13] = 0x20004000;
    EXPECT_EQ(k.run(100), Stop::Breakpoint);
    using armv8m::Cost;
    using armv8m::kCost;
    // Each PUSH and POP costs 1 plus a charge for each of its four registers. BKPT appears neither
    // here nor in the instruction count: 1 MOVS + 3 SUBS + 3 BNE + 4 memory instructions = 11.
    uint64_t expected = kCost[int(Cost::Alu)] + 3 * kCost[int(Cost::Alu)] + 2 * kCost[int(Cost::Branch)] +
                        kCost[int(Cost::NotTaken)] + kCost[int(Cost::Load)] + kCost[int(Cost::Store)] +
                        2 * (1 + 4 * armv8m::kCostPerListRegister);
    EXPECT_EQ(k.cycles, expected);
    // The literal pins the table itself. The sum above follows the constants and would still hold
    // if one of them changed.
    EXPECT_EQ(k.cycles, 23u);
    EXPECT_EQ(k.instructions, 11u);
}

// Each value spoils one bit of the valid 0xFFFFFFF9. The bad return must raise the UsageFault
// within the same step, without unstacking into a wrong context.
TEST(ExceptionReturn, AMalformedExcReturnIsAnInvalidPcFault) {
    for (uint32_t exc_return : {0xFFFFFFB9u /* non-secure frame */, 0xFFFFFFD9u /* callee registers */,
                                0xFFFFFFFBu /* reserved bit 1 */, 0xFFFFFFF8u /* ES clear */}) {
        Board b;
        b.code(kCode, {kNop});
        // BX r0 in place of BX LR lets the test choose the EXC_RETURN value after a normal entry.
        b.code(kHandler, {0x4700});  // bx r0
        Core& k = b.core;
        k.r[13] = 0x20004000;
        b.irq(0);
        ASSERT_EQ(k.step(), Stop::None);
        k.r[0] = exc_return;
        ASSERT_EQ(k.step(), Stop::None);
        EXPECT_EQ(k.ipsr, uint32_t(armv8m::kUsageFault)) << std::hex << exc_return;
        EXPECT_EQ(k.cfsr, 1u << 18) << "INVPC";
    }
}

TEST(Fpu, IsRefusedUntilStartUpCodeGrantsIt) {
    Board b;
    b.code(kCode, {0xEE00, 0x0A10});  // vmov s0, r0
    Core& k = b.core;
    // Board has granted the FPU, and this second reset withdraws the grant. It also clears the
    // fault enables, so they are set again below; otherwise the UsageFault would escalate to
    // HardFault.
    k.reset(0);
    k.shcsr = 7u << 16;
    ASSERT_EQ(k.step(), Stop::None);
    EXPECT_EQ(k.ipsr, uint32_t(armv8m::kUsageFault));
    EXPECT_EQ(k.cfsr, 1u << 19) << "NOCP";
}

// The first WFE finds the event register clear and stops for the host. SEV sets it, so the second
// WFE passes without sleeping and clears it again.
TEST(Sleep, WfiStopsForTheHostAndWfeConsumesAnEvent) {
    Board b;
    b.code(kCode, {0xBF30, 0xBF20, 0xBF40, 0xBF20, kNop});  // wfi ; wfe ; sev ; wfe ; nop
    Core& k = b.core;
    EXPECT_EQ(k.step(), Stop::Sleep);
    EXPECT_EQ(k.r[15], kCode + 2) << "the core wakes after the WFI";
    EXPECT_EQ(k.step(), Stop::Sleep) << "no event yet";
    EXPECT_EQ(k.step(), Stop::None);  // sev
    EXPECT_EQ(k.step(), Stop::None) << "the event register lets the WFE through";
    EXPECT_FALSE(k.event_register);
    EXPECT_EQ(k.r[15], kCode + 8);
}

TEST(Reset, LoadsTheStackPointerAndEntryFromTheVectorTable) {
    Board b;
    b.core.r[3] = 5;
    b.core.reset(0);
    EXPECT_EQ(b.core.r[13], kStackTop);
    // The vector holds kCode | 1; the low bit selects Thumb state and does not become part of the
    // PC.
    EXPECT_EQ(b.core.r[15], kCode);
    EXPECT_EQ(b.core.r[3], 0u);
}

// One region 0 setting and one access. In ctrl, bit 0 turns the MPU on and bit 2 lets privileged
// code fall back to the default map where no region matches.
struct MpuCase {
    const char* name;
    uint32_t rbar, rlar, ctrl;
    bool privileged;
    uint16_t instruction;  // on r0 = 0x20000100
    bool faults;
};

class Mpu : public ::testing::TestWithParam<MpuCase> {};

TEST_P(Mpu, RefusesWhatTheRegionsRefuse) {
    const MpuCase& p = GetParam();
    Board b;
    Core& k = b.core;
    b.code(kCode, {p.instruction, kNop});
    k.mpu_rbar[0] = p.rbar;
    k.mpu_rlar[0] = p.rlar;
    // Code and stack open to everyone, so that unprivileged code runs and can be interrupted.
    k.mpu_rbar[1] = 0x00000000 | (3u << 1);
    // Limits are given in 32-byte units with bit 0 as the enable, so 0x0FE0 covers up to 0x0FFF.
    // The stack region likewise runs to 0x20003FFF, enough for the fault frame at 0x20003FE0.
    k.mpu_rlar[1] = 0x00000FE0 | 1;
    k.mpu_rbar[2] = 0x20003000 | (1u << 1);
    k.mpu_rlar[2] = 0x20003FE0 | 1;
    k.mpu_ctrl = p.ctrl;
    k.r[0] = 0x20000100;
    k.r[13] = 0x20004000;
    // CONTROL bit 0 drops thread mode to unprivileged. Handlers stay privileged, but the fault
    // frame is pushed with the thread's rights, so the stack region must admit it.
    if (!p.privileged) k.control |= 1;
    ASSERT_EQ(k.step(), Stop::None);
    if (!p.faults) {
        EXPECT_EQ(k.ipsr, 0u);
        EXPECT_EQ(k.r[15], kCode + 2);
        return;
    }
    EXPECT_EQ(k.ipsr, uint32_t(armv8m::kMemManage));
    EXPECT_EQ(k.cfsr, (1u << 1) | (1u << 7)) << "DACCVIOL with MMFAR valid";
    EXPECT_EQ(k.mmfar, 0x20000100u);
}

// Region 0 over 0x20000000-0x200001FF; the code (at 0) is covered by the default map.
constexpr uint32_t kRam0 = 0x20000000, kRam0Limit = 0x200001E0 | 1;
// RBAR's access field, shifted left by 1, is 0 for privileged read-write, 1 for read-write by
// anyone and 3 for read-only by anyone. In the uncovered case the limit 0x200000E0 ends region 0
// at 0x200000FF, one byte short of the access at 0x20000100.
INSTANTIATE_TEST_SUITE_P(Regions, Mpu, ::testing::Values(
    MpuCase{"ReadOnlyRefusesAStore", kRam0 | (3u << 1), kRam0Limit, 5, true, 0x6001, true},
    MpuCase{"ReadOnlyAllowsALoad", kRam0 | (3u << 1), kRam0Limit, 5, true, 0x6801, false},
    MpuCase{"PrivilegedOnlyRefusesUnprivileged", kRam0 | (0u << 1), kRam0Limit, 5, false, 0x6801, true},
    MpuCase{"ReadWriteAnyAllowsUnprivileged", kRam0 | (1u << 1), kRam0Limit, 5, false, 0x6001, false},
    MpuCase{"DisabledRegionFallsToTheDefaultMap", kRam0 | (3u << 1), kRam0Limit & ~1u, 5, true, 0x6001, false},
    MpuCase{"NoDefaultMapRefusesUncovered", kRam0 | (3u << 1), 0x200000E0 | 1, 1, true, 0x6001, true},
    MpuCase{"MpuOffAllowsAll", kRam0 | (3u << 1), kRam0Limit, 0, true, 0x6001, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The MPU's answer for one access must not outlive what it was given for: the region
// registers, the privilege, the address range the regions cover alike.
struct MpuChangeCase {
    const char* name;
    uint32_t rbar, rlar, ctrl;  // region 0
    std::vector<uint16_t> then;  // after a store to r0 = 0x20000100 that is allowed
    void (*between)(Core&);      // what the host changes before the rest runs (may be null)
    uint32_t refused;            // the address whose store must fault
    bool stepped = false;        // the rest by step() rather than run()
};

class MpuChange : public ::testing::TestWithParam<MpuChangeCase> {};

// The first store makes the core remember a grant for its range. What follows must then be
// refused, which fails if the core reuses that grant after the registers, the privilege or the
// address has moved out of its terms.
TEST_P(MpuChange, RefusesTheNextAccessOnceTheAnswerChanged) {
    const MpuChangeCase& p = GetParam();
    Board b;
    armv8m::SystemControl scs(b.core);
    // Attaching the system control space lets a store made by the program itself change an MPU
    // register, the path that host writes to the fields do not exercise.
    b.bus.scs = &scs;
    Core& k = b.core;
    std::vector<uint16_t> program = {0x6001};  // str r1, [r0]
    program.insert(program.end(), p.then.begin(), p.then.end());
    b.code(kCode, program);
    k.mpu_rbar[0] = p.rbar;
    k.mpu_rlar[0] = p.rlar;
    k.mpu_rbar[1] = 0x00000000 | (3u << 1);  // code: read-only, anyone
    k.mpu_rlar[1] = 0x00000FE0 | 1;
    k.mpu_rbar[2] = 0x20003000 | (1u << 1);  // stack: read-write, anyone
    k.mpu_rlar[2] = 0x20003FE0 | 1;
    k.mpu_ctrl = p.ctrl;
    k.r[0] = 0x20000100;
    k.r[1] = 0x11111111;
    // Cases whose second store goes to another address use r2 for it; the others store through r0
    // again and leave r2 unused.
    k.r[2] = p.refused;
    k.r[13] = 0x20004000;
    ASSERT_EQ(k.step(), Stop::None);
    ASSERT_EQ(k.ipsr, 0u) << "the first store is allowed";
    if (p.between) p.between(k);
    if (p.stepped) {
        for (size_t i = 0; i < p.then.size(); ++i) k.step();
    } else {
        // The programs use 16-bit instructions, so the halfword count is also the instruction
        // budget. It runs out once the last store has faulted, before the handler's BX LR could
        // clear ipsr.
        k.run(p.then.size());
    }
    EXPECT_EQ(k.ipsr, uint32_t(armv8m::kMemManage));
    EXPECT_EQ(k.cfsr, (1u << 1) | (1u << 7)) << "DACCVIOL with MMFAR valid";
    EXPECT_EQ(k.mmfar, p.refused);
}

constexpr uint16_t kStoreR1AtR2 = 0x6011;  // str r1, [r2]
// The last three cases change nothing but the address. A grant has to end where its region ends
// (0x200001FF here), and one given by the default map has to stop at the nearest region on either
// side, above at 0x20000200 or below at 0x200000FF.
INSTANTIATE_TEST_SUITE_P(Grants, MpuChange, ::testing::Values(
    MpuChangeCase{"HostMakesTheRegionReadOnlyBeforeARun", kRam0 | (0u << 1), kRam0Limit, 5, {0x6001},
                  [](Core& k) { k.mpu_rbar[0] |= 3u << 1; }, 0x20000100},
    MpuChangeCase{"HostMakesTheRegionReadOnlyBeforeAStep", kRam0 | (0u << 1), kRam0Limit, 5, {0x6001},
                  [](Core& k) { k.mpu_rbar[0] |= 3u << 1; }, 0x20000100, true},
    MpuChangeCase{"HostDropsThePrivilege", kRam0 | (0u << 1), kRam0Limit, 5, {0x6001},
                  [](Core& k) { k.control |= 1; }, 0x20000100},
    // str r3, [r4] with r4 = MPU_RLAR and r3 = 0 turns region 0 off: nothing covers r0 then.
    MpuChangeCase{"ProgramTurnsTheRegionOff", kRam0 | (0u << 1), kRam0Limit, 1, {0x6023, 0x6001},
                  [](Core& k) { k.r[3] = 0; k.r[4] = 0xE000EDA0; }, 0x20000100},
    MpuChangeCase{"StorePastTheRegionsEnd", kRam0 | (0u << 1), kRam0Limit, 1, {kStoreR1AtR2}, nullptr, 0x20000200},
    MpuChangeCase{"StoreFromTheDefaultMapIntoAReadOnlyRegionAbove", 0x20000200 | (3u << 1), 0x200003E0 | 1, 5,
                  {kStoreR1AtR2}, nullptr, 0x20000200},
    MpuChangeCase{"StoreFromTheDefaultMapIntoAReadOnlyRegionBelow", 0x20000000 | (3u << 1), 0x200000E0 | 1, 5,
                  {kStoreR1AtR2}, nullptr, 0x20000080}),
    [](const auto& info) { return std::string(info.param.name); });

// An interrupt that comes due while another's frame is being stacked.
struct LateCase {
    // due is measured from the start of the first interrupt's entry, so a value below the entry
    // cost lands during stacking.
    const char* name;
    uint8_t late_priority;
    uint64_t due;  // cycles after the entry starts
    int taken, pending;  // pending 0: nothing pends before the handler starts
};

class LateArrival : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateArrival, AHigherPriorityInterruptDueDuringStackingTakesTheVectorOnTheSameFrame) {
    const LateCase& p = GetParam();
    Board b;
    b.code(kCode, {kNop, kNop});
    Core& k = b.core;
    // IRQ 1 is enabled and given its priority now but pended later by the event, so the core
    // begins entering IRQ 0 with no rival.
    k.set_enabled(armv8m::kIrq0 + 1, true);
    k.set_priority(armv8m::kIrq0 + 1, p.late_priority);
    b.bus.on_event = [&] {
        k.set_pending(armv8m::kIrq0 + 1);
        // Without moving event_at away, the event would stay due and fire again.
        k.event_at = UINT64_MAX;
    };
    k.event_at = k.cycles + p.due;
    b.irq(0, 0x80);
    ASSERT_EQ(k.step(), Stop::None);
    EXPECT_EQ(k.ipsr, uint32_t(p.taken));
    EXPECT_TRUE(k.active(p.taken));
    if (p.pending) {
        EXPECT_TRUE(k.pending(p.pending));
        EXPECT_FALSE(k.active(p.pending));
    } else {
        EXPECT_FALSE(k.pending(armv8m::kIrq0 + 1)) << "not due yet";
    }
    // The late interrupt reuses the frame already being pushed, since it holds the same thread
    // context: 0x20008000 - 0x20 = 0x20007FE0.
    EXPECT_EQ(k.r[13], kStackTop - 0x20) << "one frame";
    EXPECT_EQ(k.r[14], 0xFFFFFFF9u);
    // The cost is one entry whichever vector is used; a late arrival pays for neither a second
    // entry nor a tail-chain.
    EXPECT_EQ(k.cycles, uint64_t(armv8m::kCostExceptionEntry));
}

INSTANTIATE_TEST_SUITE_P(Arrivals, LateArrival, ::testing::Values(
    LateCase{"HigherPriorityTakesOver", 0x40, 5, armv8m::kIrq0 + 1, armv8m::kIrq0},
    LateCase{"LowerPriorityWaits", 0xC0, 5, armv8m::kIrq0, armv8m::kIrq0 + 1},
    LateCase{"DueAfterTheEntryIsNoLateArrival", 0x40, armv8m::kCostExceptionEntry + 1, armv8m::kIrq0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame stacked into a read-only guard: the stacking fault is a derived exception, taken in
// place of the interrupt when it has the higher priority, pended behind it otherwise.
struct StackingCase {
    // taken and pending name the winner and the loser of the priority contest; the loser must stay
    // pending so that it still runs afterwards.
    const char* name;
    uint8_t irq_priority, memmanage_priority;
    uint32_t shcsr;
    int taken, pending;
    uint32_t hfsr;
};

class StackingFault : public ::testing::TestWithParam<StackingCase> {};

TEST_P(StackingFault, IsTakenByPriorityAgainstTheExceptionBeingEntered) {
    const StackingCase& p = GetParam();
    Board b;
    Core& k = b.core;
    b.code(kCode, {kNop});
    k.mpu_rbar[0] = 0x20003F00 | (3u << 1);  // read-only guard below the stack
    k.mpu_rlar[0] = 0x20003FE0 | 1;
    k.mpu_ctrl = 5;
    k.shcsr = p.shcsr;
    k.set_priority(armv8m::kMemManage, p.memmanage_priority);
    // 0x20004010 - 0x20 = 0x20003FF0, so the lowest four words fall in the guard, which ends at
    // 0x20003FFF, and the rest lie in writable RAM above it.
    k.r[13] = 0x20004010;  // the frame reaches into the guard
    b.irq(0, p.irq_priority);
    ASSERT_EQ(k.step(), Stop::None);
    EXPECT_EQ(k.ipsr, uint32_t(p.taken));
    EXPECT_TRUE(k.active(p.taken));
    EXPECT_TRUE(k.pending(p.pending));
    EXPECT_FALSE(k.active(p.pending));
    EXPECT_EQ(k.cfsr, 1u << 4) << "MSTKERR, no address";
    EXPECT_EQ(k.hfsr, p.hfsr);
    // SP moves down by the whole frame even though some of its stores were refused.
    EXPECT_EQ(k.r[13], 0x20003FF0u) << "one frame, whichever handler runs on it";
    EXPECT_EQ(k.r[14], 0xFFFFFFF9u);
    EXPECT_EQ(k.r[15], p.taken == armv8m::kHardFault ? kHardFaultHandler : kHandler);
}

// A lower number wins: MemManage at 0x00 beats the interrupt at 0x80, while at 0x40 it waits
// behind one at 0x00. Disabled, it escalates to HardFault, whose fixed priority of -1 beats even
// an interrupt at 0.
INSTANTIATE_TEST_SUITE_P(Priorities, StackingFault, ::testing::Values(
    StackingCase{"HigherPriorityFaultArrivesLate", 0x80, 0x00, 7u << 16, armv8m::kMemManage, armv8m::kIrq0, 0},
    StackingCase{"LowerPriorityFaultWaits", 0x00, 0x40, 7u << 16, armv8m::kIrq0, armv8m::kMemManage, 0},
    StackingCase{"DisabledFaultEscalatesAndArrivesLate", 0x00, 0x00, 0, armv8m::kHardFault, armv8m::kIrq0, 1u << 30}),
    [](const auto& info) { return std::string(info.param.name); });

// The frame's own accesses failing after entry: the handler has moved its stack to unmapped
// space, or made the memory under the frame inaccessible to the MPU.
struct FrameAccessCase {
    // Shared by the unstacking and lazy save tests. With mpu set, a region refuses the access;
    // without it, the pointer the core uses is moved to unmapped space.
    const char* name;
    bool mpu;
    int exception;
    uint32_t cfsr;
};

class UnstackingFault : public ::testing::TestWithParam<FrameAccessCase> {};

TEST_P(UnstackingFault, AbandonsTheReturnAndChainsTheFaultWithTheFrameInPlace) {
    const FrameAccessCase& p = GetParam();
    Board b;
    b.code(kCode, {0xDF00, kNop});  // svc #0
    Core& k = b.core;
    k.r[0] = 0x11111111;
    ASSERT_EQ(k.step(), Stop::None);
    ASSERT_EQ(k.ipsr, uint32_t(armv8m::kSvCall));
    uint32_t frame = k.r[13];
    // A value unlike the stacked one shows whether the failed return restored anything.
    k.r[0] = 0x22222222;
    if (p.mpu) {
        k.mpu_rbar[0] = 0x00000000 | (3u << 1);  // the code only; no default map
        k.mpu_rlar[0] = 0x0000FFE0 | 1;
        // With the default map off, even the privileged handler loses the stack, while the code
        // region still lets it fetch its BX LR.
        k.mpu_ctrl = 1;
    } else {
        k.r[13] = 0x40000000;
    }
    uint32_t sp = k.r[13];
    ASSERT_EQ(k.step(), Stop::None);  // bx lr
    EXPECT_EQ(k.ipsr, uint32_t(p.exception));
    EXPECT_EQ(k.cfsr, p.cfsr) << "no fault address with it";
    EXPECT_EQ(k.bfar | k.mmfar, 0u);
    EXPECT_EQ(k.r[14], 0xFFFFFFF9u) << "the fault handler returns as the failed return would have";
    EXPECT_EQ(k.r[13], sp) << "nothing stacked, nothing unstacked";
    EXPECT_EQ(k.r[0], 0x22222222u) << "no register restored";
    EXPECT_EQ(k.r[15], kHandler);
    // The SVC handler is no longer active although its return was abandoned; the fault handler has
    // taken its place on the same frame.
    EXPECT_FALSE(k.active(armv8m::kSvCall));

    // The handler repairs what failed and returns: the frame comes back as SVC left it.
    k.mpu_ctrl = 0;
    // Putting SP back repairs the bus error case, and turning the MPU off above repairs the other;
    // each is harmless to the case that did not need it. The same BX LR then returns through the
    // untouched frame.
    k.r[13] = frame;
    ASSERT_EQ(k.step(), Stop::None);
    EXPECT_EQ(k.ipsr, 0u);
    EXPECT_EQ(k.r[15], kCode + 2);
    EXPECT_EQ(k.r[0], 0x11111111u);
    EXPECT_EQ(k.r[13], kStackTop);
}

INSTANTIATE_TEST_SUITE_P(Causes, UnstackingFault, ::testing::Values(
    FrameAccessCase{"BusError", false, armv8m::kBusFault, 1u << 11},   // UNSTKERR
    FrameAccessCase{"Mpu", true, armv8m::kMemManage, 1u << 3}),        // MUNSTKERR
    [](const auto& info) { return std::string(info.param.name); });

class LazySaveFault : public ::testing::TestWithParam<FrameAccessCase> {};

// The VMOV owes the thread's registers a save before it may write s0. If that save fails, the
// instruction must not run, or the thread's s0 would be lost.
TEST_P(LazySaveFault, StopsTheFpInstructionAndLeavesTheSaveOwed) {
    const FrameAccessCase& p = GetParam();
    Board b;
    b.code(kCode, {kNop});
    b.code(kHandler, {0xEE00, 0x0A10, kBxLr});  // vmov s0, r0 ; bx lr
    Core& k = b.core;
    k.control |= 4;  // the thread has FP context: an extended frame, its FP part saved lazily
    k.s[0] = 0x3F800000u;
    k.r[0] = 0;
    b.irq(0);  // below the faults' priority, so that they preempt its handler
    ASSERT_EQ(k.step(), Stop::None);
    ASSERT_EQ(k.fpccr & 1, 1u);
    if (p.mpu) {
        // The frame's FP part made read-only; the handler's own stack below stays writable.
        k.mpu_rbar[0] = (k.fpcar & ~0x1Fu) | (3u << 1);
        k.mpu_rlar[0] = 0x20007FE0 | 1;
        k.mpu_ctrl = 5;
    } else {
        // Only the save address is redirected; SP is still good, so the BusFault can be stacked
        // normally.
        k.fpcar = 0x40000000;
    }
    ASSERT_EQ(k.step(), Stop::None);  // vmov: the lazy save fails first
    EXPECT_EQ(k.ipsr, uint32_t(p.exception));
    EXPECT_EQ(k.cfsr, p.cfsr);
    EXPECT_EQ(k.bfar | k.mmfar, 0u);
    EXPECT_EQ(k.fpccr & 1, 1u) << "LSPACT: the save is still owed";
    EXPECT_EQ(k.s[0], 0x3F800000u) << "the FP instruction did not run";
    // r[13] now points at the fault's own frame, pushed below the thread's. Its return address is
    // the VMOV, so the handler can repair the cause and have the instruction retried.
    EXPECT_EQ(b.ram_word(k.r[13] + 0x18), kHandler) << "the fault returns to the FP instruction";
}

INSTANTIATE_TEST_SUITE_P(Causes, LazySaveFault, ::testing::Values(
    FrameAccessCase{"BusError", false, armv8m::kBusFault, 1u << 13},  // LSPERR
    FrameAccessCase{"Mpu", true, armv8m::kMemManage, 1u << 5}),       // MLSPERR
    [](const auto& info) { return std::string(info.param.name); });

// Time is moved by setting cycles directly, so the counter's value has to be derived from the
// cycle count and not from instructions run.
TEST(SystemControl, SysTickCountsDownReloadsAndHoldsItsValueWhileStopped) {
    Board b;
    armv8m::SystemControl scs(b.core);
    Core& k = b.core;
    const uint32_t csr = 0xE000E010, rvr = 0xE000E014, cvr = 0xE000E018;
    // A reload value of 99 gives a period of 100 cycles, as the counter passes through 99 down to
    // 0.
    scs.write(rvr, 4, 99);
    scs.write(cvr, 4, 0);
    scs.write(csr, 4, 7);  // enable, interrupt, processor clock
    EXPECT_EQ(scs.next_event(), 100u) << "from zero: reload on the next cycle, next zero 100 later";
    k.cycles = 30;
    // The next zero is at cycle 100, so at cycle 30 there are 70 counts left.
    EXPECT_EQ(scs.read(cvr, 4), 70u);
    k.cycles = 100;
    scs.tick();
    EXPECT_TRUE(k.pending(armv8m::kSysTick));
    EXPECT_EQ(scs.read(csr, 4) >> 16, 1u) << "COUNTFLAG, cleared by the read";
    EXPECT_EQ(scs.read(csr, 4) >> 16, 0u);
    k.cycles = 125;
    // The counter reloaded after cycle 100 and next reaches zero at 200, which leaves 75 at cycle
    // 125.
    EXPECT_EQ(scs.read(cvr, 4), 75u);
    scs.write(csr, 4, 0);
    k.cycles = 1000;
    EXPECT_EQ(scs.read(cvr, 4), 75u) << "a stopped counter keeps its value";
    EXPECT_EQ(scs.next_event(), UINT64_MAX);
    scs.write(csr, 4, 3);
    // Restarted at cycle 1000 with the held value 75, it reaches zero at 1075; the stopped time
    // counts for nothing.
    EXPECT_EQ(scs.next_event(), 1075u);
}

TEST(SystemControl, NvicAndScbRegistersReachTheCoresExceptionState) {
    Board b;
    armv8m::SystemControl scs(b.core);
    Core& k = b.core;
    // Each enable register covers 32 interrupts, so bit 5 of register 2 is 2 * 32 + 5 = 69.
    scs.write(0xE000E100 + 4 * 2, 4, 1u << 5);  // ISER2: IRQ 69
    scs.write(0xE000E200 + 4 * 2, 4, 1u << 5);  // ISPR2
    scs.write(0xE000E400 + 69, 1, 0x60);         // IPR byte
    EXPECT_TRUE(k.enabled(armv8m::kIrq0 + 69));
    EXPECT_TRUE(k.pending(armv8m::kIrq0 + 69));
    EXPECT_EQ(k.priority(armv8m::kIrq0 + 69), 0x60);
    // The field reports an exception number, 16 + 69 = 85, not the interrupt number. The interrupt
    // stays pending because the test never steps the core.
    EXPECT_EQ((scs.read(0xE000ED04, 4) >> 12) & 0x1FF, uint32_t(armv8m::kIrq0 + 69)) << "ICSR.VECTPENDING";
    scs.write(0xE000ED0C, 4, 0x00000500u);  // AIRCR without the key: ignored
    EXPECT_EQ(k.prigroup, 0u);
    scs.write(0xE000ED0C, 4, 0x05FA0500u);
    EXPECT_EQ(k.prigroup, 5u);
    scs.write(0xE000ED23, 1, 0xE0);  // SHPR3 top byte: SysTick
    EXPECT_EQ(k.priority(armv8m::kSysTick), 0xE0);
    k.cfsr = (1u << 16) | (1u << 9);
    // Status bits are cleared by writing 1. This halfword is the upper half of CFSR, so its bit 0
    // is bit 16 of the whole; the bus fault bit 9 lies in the other half and must survive.
    scs.write(0xE000ED2A, 2, 1);  // UFSR halfword: clears UNDEFINSTR only
    EXPECT_EQ(k.cfsr, 1u << 9);
    scs.write(0xE000ED04, 4, 1u << 28);  // PENDSVSET
    EXPECT_TRUE(k.pending(armv8m::kPendSv));
}

}  // namespace
