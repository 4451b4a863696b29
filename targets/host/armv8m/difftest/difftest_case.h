/* One case of the differential test and what running it left behind, as the QEMU harness and
   the host comparison both see them (C, little-endian, no padding: every field 32 bits). */
#ifndef ARMV8M_DIFFTEST_CASE_H
#define ARMV8M_DIFFTEST_CASE_H

#include <stdint.h>

#define DT_CODE_ADDR 0x10100000u
#define DT_CODE_SIZE 0x2000u
#define DT_DATA_ADDR 0x10200000u
#define DT_DATA_SIZE 0x8000u
#define DT_STACK_ADDR 0x10210000u
#define DT_STACK_SIZE 0x1000u
#define DT_MAX_CODE 64  /* halfwords of one case's code, without the epilogue */
#define DT_MAX_DIFFS 96 /* changed memory words kept per case */
/* Below the final SP the harness stores its own registers (and a fault frame): not compared. */
#define DT_SCRATCH_BELOW_SP 128u

struct dt_case {
    uint32_t id;
    uint32_t seed; /* fills CODE, DATA and STACK before the case runs */
    uint32_t r[15]; /* r0-r12, sp, lr */
    uint32_t apsr, fpscr;
    uint32_t s[32];
    uint32_t code_len; /* halfwords */
    uint16_t code[DT_MAX_CODE];
};

struct dt_result {
    uint32_t id;
    uint32_t r[15];
    uint32_t apsr, fpscr;
    uint32_t s[32];
    uint32_t fault; /* 0, or the exception the case raised */
    uint32_t cfsr;
    uint32_t fault_pc;
    uint32_t diff_count;
    uint32_t exit_address; /* where the epilogue after the case's code jumps */
    uint32_t diffs[DT_MAX_DIFFS][2]; /* address, value */
};

/* The fill pattern: xorshift32. */
static inline uint32_t dt_next(uint32_t* state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

/* Fills the three regions from the case's seed (code before the case's code is copied in). */
static inline void dt_fill(uint32_t seed, uint32_t* code, uint32_t* data, uint32_t* stack) {
    uint32_t state = seed | 1u;
    for (uint32_t i = 0; i < DT_DATA_SIZE / 4; ++i) data[i] = dt_next(&state);
    for (uint32_t i = 0; i < DT_STACK_SIZE / 4; ++i) stack[i] = dt_next(&state);
    for (uint32_t i = 0; i < DT_CODE_SIZE / 4; ++i) code[i] = dt_next(&state);
}

/* Records the words that differ from the fill pattern (skipping the harness scratch below sp). */
static inline void dt_diff(uint32_t seed, const uint32_t* data, const uint32_t* stack, uint32_t sp,
                           struct dt_result* out) {
    uint32_t state = seed | 1u;
    out->diff_count = 0;
    for (uint32_t i = 0; i < (DT_DATA_SIZE + DT_STACK_SIZE) / 4; ++i) {
        uint32_t expected = dt_next(&state);
        uint32_t address = i < DT_DATA_SIZE / 4 ? DT_DATA_ADDR + 4 * i : DT_STACK_ADDR + 4 * (i - DT_DATA_SIZE / 4);
        uint32_t actual = i < DT_DATA_SIZE / 4 ? data[i] : stack[i - DT_DATA_SIZE / 4];
        if (address < sp && address + DT_SCRATCH_BELOW_SP >= sp) continue;
        if (actual == expected) continue;
        if (out->diff_count < DT_MAX_DIFFS) {
            out->diffs[out->diff_count][0] = address;
            out->diffs[out->diff_count][1] = actual;
        }
        ++out->diff_count;
    }
}

#endif
