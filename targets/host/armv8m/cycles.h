// What each instruction class costs the core, in core clock cycles, all in one place.
//
// Source: the cycle column of the processor instruction set summary in Arm's Cortex-M4 Technical
// Reference Manual (Table 3-1), whose three-stage pipeline the Cortex-M33 keeps; where the
// Cortex-M33 TRM gives other figures for an instruction class, they belong here. Zero wait
// states; P (pipeline refill after a taken branch) counted as 1, the best case on an aligned
// target; single loads and stores at their unpipelined 2 cycles. Values are fixed, so every run
// of the same program takes the same number of cycles on every host.
#pragma once

#include <cstdint>

namespace armv8m {

enum class Cost : uint8_t {
    Alu,          // data processing, moves, shifts, extends, bit fields, MUL, saturation
    Mac,          // MLA, MLS, SMLA*, SMMLA* (the M33 issues them in 1; M3/M4 tables give 1-2)
    LongMul,      // SMULL, UMULL, SMLAL, UMLAL, UMAAL
    Divide,       // SDIV, UDIV: 2..12 by operand size; charged at the table's worst case
    Load,         // LDR*, one register
    Store,        // STR*, one register
    LoadDual,     // LDRD/STRD
    Branch,       // taken branch: 1 + P
    NotTaken,     // a conditional branch or CBZ/CBNZ falling through
    TableBranch,  // TBB/TBH: 2 + P
    Barrier,      // DMB, DSB, ISB (ISB refills the pipeline)
    Hint,         // NOP, YIELD, SEV, IT
    System,       // MRS, MSR, CPS
    FpAlu,        // VADD, VSUB, VMUL, VABS, VNEG, VCMP, VCVT, VMOV, VSEL, VRINT
    FpMac,        // VMLA, VMLS, VNMLA, VNMLS, VFMA, VFMS, VFNMA, VFNMS
    FpDivSqrt,    // VDIV, VSQRT: 14 cycles
    FpLoad,       // VLDR, VSTR, VMRS, VMSR: 2
    Count,
};

inline constexpr uint8_t kCost[int(Cost::Count)] = {
    /* Alu         */ 1,
    /* Mac         */ 1,
    /* LongMul     */ 1,
    /* Divide      */ 12,
    /* Load        */ 2,
    /* Store       */ 2,
    /* LoadDual    */ 3,
    /* Branch      */ 2,
    /* NotTaken    */ 1,
    /* TableBranch */ 3,
    /* Barrier     */ 1,
    /* Hint        */ 1,
    /* System      */ 1,
    /* FpAlu       */ 1,
    /* FpMac       */ 3,
    /* FpDivSqrt   */ 14,
    /* FpLoad      */ 2,
};
// Per register beyond the first in LDM, STM, PUSH, POP, VLDM, VSTM, VPUSH, VPOP: 1 + N.
inline constexpr uint8_t kCostPerListRegister = 1;
// Loading the PC (POP {..., pc}, LDR pc, LDM ... pc) adds the pipeline refill.
inline constexpr uint8_t kCostPcLoad = 1;
// Exception entry and return latency (12 cycles each at zero wait states; tail-chaining 6).
inline constexpr uint8_t kCostExceptionEntry = 12;
inline constexpr uint8_t kCostExceptionReturn = 12;
inline constexpr uint8_t kCostTailChain = 6;

}  // namespace armv8m
