// The differential test of the core against QEMU: random instruction sequences per encoding
// class, each run from the same registers and memory on qemu-system-arm (the harness image,
// batch of cases per boot) and on our core; every register, flag, FP register, fault and
// written memory word must agree.
//
//   armv8m-difftest --harness harness.elf [--seed N] [--count N] [--class NAME] [--keep DIR]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "armv8m/armv8m.h"
#include "difftest_case.h"

namespace {

struct Rng {
    uint64_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return uint32_t(state >> 16);
    }
    uint32_t below(uint32_t n) { return next() % n; }
    bool chance(unsigned percent) { return below(100) < percent; }
};

using Filter = std::function<bool(uint32_t)>;
struct Pattern {
    const char* bits;
    Filter valid;
};

inline uint32_t field(uint32_t v, int hi, int lo) { return (v >> lo) & ((2u << (hi - lo)) - 1u); }

// Fills a pattern: 0/1 fixed; d n m a t l h registers r0-r12 (r0-r7 in 3-bit fields); q a
// transfer register of a memory case; b a base register (r6, r7, r11); x an index register
// (r4, r5); c a condition other than AL; any other letter random bits.
uint32_t fill(const char* bits, Rng& rng) {
    size_t width = std::strlen(bits);
    uint32_t value = 0;
    size_t i = 0;
    while (i < width) {
        char letter = bits[i];
        size_t j = i;
        while (j < width && bits[j] == letter) ++j;
        unsigned w = unsigned(j - i);
        uint32_t v;
        switch (letter) {
        case '0': v = 0; break;
        case '1': v = (1u << w) - 1; break;
        case 'd': case 'n': case 'm': case 'a': case 't': case 'l': case 'h':
            v = w == 3 ? rng.below(8) : w == 4 ? rng.below(13) : rng.below(1u << w);
            break;
        case 'q': {
            static const uint32_t wide[] = {0, 1, 2, 3, 8, 9, 10, 12};
            v = w == 3 ? rng.below(4) : wide[rng.below(8)];
            break;
        }
        case 'b': {
            static const uint32_t wide[] = {6, 7, 11};
            v = w == 3 ? 6 + rng.below(2) : wide[rng.below(3)];
            break;
        }
        case 'x': v = 4 + rng.below(2); break;
        case 'c': v = rng.below(14); break;
        default: v = w >= 32 ? rng.next() : rng.next() & ((1u << w) - 1); break;
        }
        value = (value << w) | v;
        i = j;
    }
    return value;
}

enum Kind : unsigned { Plain = 0, Memory = 1, Aligned = 2, Stack = 4, Branches = 8, ItBlock = 16, Exclusive = 32, Faults = 64, Fp = 128 };

struct Class {
    const char* name;
    unsigned kind;
    unsigned max_length;
    std::vector<Pattern> patterns;
};

// Filters.
bool modified_imm_ok(uint32_t e) {
    uint32_t op = field(e, 24, 21), d = field(e, 11, 8), n = field(e, 19, 16), s = field(e, 20, 20);
    uint32_t imm12 = (field(e, 26, 26) << 11) | (field(e, 14, 12) << 8) | field(e, 7, 0);
    static const bool ops[16] = {1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 1, 1, 0, 1, 1, 0};
    if (!ops[op]) return false;
    if (field(imm12, 11, 10) == 0 && field(imm12, 9, 8) != 0 && field(imm12, 7, 0) == 0) return false;
    bool test = d == 15 && s && (op == 0 || op == 4 || op == 8 || op == 13);
    if (d == 15 && !test) return false;
    if (n == 15 && op != 2 && op != 3) return false;
    return d != 13 && n != 13;
}
bool shifted_ok(uint32_t e) {
    uint32_t op = field(e, 24, 21), d = field(e, 11, 8), n = field(e, 19, 16), s = field(e, 20, 20);
    static const bool ops[16] = {1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 0};
    if (!ops[op]) return false;
    if (op == 6 && (s || field(e, 4, 4))) return false;
    bool test = d == 15 && s && (op == 0 || op == 4 || op == 8 || op == 13);
    if (d == 15 && !test) return false;
    if (n == 15 && op != 2 && op != 3) return false;
    return true;
}
bool bitfield_ok(uint32_t e) {
    uint32_t op = field(e, 24, 20), lsb = (field(e, 14, 12) << 2) | field(e, 7, 6), w = field(e, 4, 0);
    if (op == 0x14 || op == 0x1C) return lsb + w + 1 <= 32;
    if (op == 0x16) return w >= lsb;
    if ((op == 0x12 || op == 0x1A) && lsb == 0) return w < 16 && field(e, 5, 5) == 0 && (op == 0x12 || w < 16);
    return true;
}
bool different_rm(uint32_t e) { return field(e, 19, 16) == field(e, 3, 0); }
bool parallel_ok(uint32_t e) {
    uint32_t op = field(e, 22, 20), kind = field(e, 5, 4);
    return op != 3 && op != 7 && kind != 3;
}
bool long_mul_ok(uint32_t e) { return field(e, 15, 12) != field(e, 11, 8); }
bool imm8_ok(uint32_t e) {
    uint32_t puw = field(e, 10, 8);
    if (!(puw & 4) && !(puw & 1)) return false;
    if (puw == 6) return false;  // LDRT/STRT
    return true;
}
bool dual_ok(uint32_t e) {
    bool p = field(e, 24, 24), w = field(e, 21, 21);
    return (p || w) && field(e, 15, 12) != field(e, 11, 8);
}
bool multiple_ok(uint32_t e) {
    uint32_t list = e & 0xFFFF, n = field(e, 19, 16);
    if (list & 0xE000) return false;
    if ((field(e, 20, 20)) && (list & 0x08F0)) return false;  // loads leave the base and index registers alone
    if (__builtin_popcount(list) < 2) return false;
    return !(list & (1u << n));
}
bool fp_misc_ok(uint32_t e) {
    uint32_t opc2 = field(e, 19, 16), opc3 = field(e, 7, 6);
    switch (opc2) {
    case 0x0: case 0x1: case 0x2: case 0x3: case 0x4: case 0x6: case 0x8: case 0xC: case 0xD: return true;
    case 0x5: return field(e, 5, 5) == 0 && field(e, 3, 0) == 0;
    case 0x7: return opc3 == 1;
    default: return false;
    }
}
bool fp_fixed_ok(uint32_t e) {
    unsigned size = field(e, 7, 7) ? 32 : 16;
    uint32_t imm = (field(e, 3, 0) << 1) | field(e, 5, 5);
    return imm <= size;
}
bool fp_arith_ok(uint32_t e) {
    uint32_t opc = (field(e, 23, 23) << 2) | field(e, 21, 20);
    if (opc == 7) return false;
    if (opc == 4 && field(e, 6, 6)) return false;
    return true;
}
bool vldm_ok(uint32_t e) {
    uint32_t first = (field(e, 15, 12) << 1) | field(e, 22, 22), count = e & 0xFF;
    return count >= 1 && first + count <= 32 && count <= 8;
}

std::vector<Class> classes() {
    return {
        {"alu16", Plain, 4, {
            {"00000iiiiimmmddd", {}}, {"00001iiiiimmmddd", {}}, {"00010iiiiimmmddd", {}},
            {"0001100mmmnnnddd", {}}, {"0001101mmmnnnddd", {}}, {"0001110iiinnnddd", {}}, {"0001111iiinnnddd", {}},
            {"00100dddiiiiiiii", {}}, {"00101nnniiiiiiii", {}}, {"00110dddiiiiiiii", {}}, {"00111dddiiiiiiii", {}},
            {"010000oooommmddd", {}},
            {"01000100Dmmmmddd", [](uint32_t e) { return ((field(e, 7, 7) << 3) | (e & 7)) < 13 && field(e, 6, 3) < 13; }},
            {"01000101Nmmmmnnn", [](uint32_t e) { uint32_t n = (field(e, 7, 7) << 3) | (e & 7); return n < 13 && field(e, 6, 3) < 13 && (n > 7 || field(e, 6, 3) > 7); }},
            {"01000110Dmmmmddd", [](uint32_t e) { return ((field(e, 7, 7) << 3) | (e & 7)) < 13 && field(e, 6, 3) < 13; }},
            {"10110010oommmddd", {}}, {"10111010oommmddd", [](uint32_t e) { return field(e, 7, 6) != 2; }},
            {"10100dddiiiiiiii", {}}, {"10101dddiiiiiiii", {}},
        }},
        {"dp_modified_imm", Plain, 4, {
            {"11110i0oooosnnnn0iiiddddiiiiiiii", modified_imm_ok},
            {"11110i0oooo1nnnn0iii1111iiiiiiii", modified_imm_ok},
            {"11110i0001os11110iiiddddiiiiiiii", modified_imm_ok},
        }},
        {"dp_plain_imm", Plain, 4, {
            {"11110i100000nnnn0iiiddddiiiiiiii", {}}, {"11110i101010nnnn0iiiddddiiiiiiii", {}},
            {"11110i100100iiii0iiiddddiiiiiiii", {}}, {"11110i101100iiii0iiiddddiiiiiiii", {}},
            {"11110i10o0o011110iiiddddiiiiiiii", [](uint32_t e) { return field(e, 23, 23) == field(e, 21, 21); }},
        }},
        {"bitfield_saturate", Plain, 4, {
            {"111100110100nnnn0iiiddddii0iiiii", bitfield_ok}, {"111100111100nnnn0iiiddddii0iiiii", bitfield_ok},
            {"111100110110nnnn0iiiddddii0iiiii", bitfield_ok}, {"1111001101101111" "0iiiddddii0iiiii", bitfield_ok},
            {"1111001100s0nnnn0iiiddddii0iiiii", bitfield_ok}, {"1111001110s0nnnn0iiiddddii0iiiii", bitfield_ok},
        }},
        {"dp_shifted_reg", Plain, 4, {
            {"1110101oooosnnnn0iiiddddiittmmmm", shifted_ok},
            {"1110101oooo1nnnn0iii1111iittmmmm", shifted_ok},
            {"1110101001os11110iiiddddiittmmmm", shifted_ok},
            {"111110100ttsnnnn1111dddd0000mmmm", {}},
        }},
        {"extend_reverse_misc", Plain, 4, {
            {"111110100ooonnnn1111dddd10rrmmmm", [](uint32_t e) { return field(e, 22, 20) < 6; }},
            {"1111101000oo11111111dddd10rrmmmm", {}}, {"1111101001o011111111dddd10rrmmmm", {}},
            {"111110101000nnnn1111dddd10oommmm", {}},
            {"111110101001mmmm1111dddd10oommmm", different_rm},
            {"111110101010nnnn1111dddd1000mmmm", {}},
            {"111110101011mmmm1111dddd1000mmmm", different_rm},
        }},
        {"parallel_add_sub", Plain, 4, {
            {"111110101ooonnnn1111dddd0ukkmmmm", parallel_ok},
            {"111110101010nnnn1111dddd1000mmmm", {}},  // SEL after the GE-setting forms
        }},
        {"multiply", Plain, 4, {
            {"111110110000nnnnaaaadddd0000mmmm", {}}, {"111110110000nnnn1111dddd0000mmmm", {}},
            {"111110110000nnnnaaaadddd0001mmmm", {}}, {"111110110001nnnnaaaadddd00NMmmmm", {}},
            {"111110110001nnnn1111dddd00NMmmmm", {}}, {"11111011001onnnnaaaadddd000Mmmmm", {}},
            {"11111011010onnnn1111dddd000Mmmmm", {}}, {"111110110011nnnnaaaadddd000Mmmmm", {}},
            {"111110110101nnnnaaaadddd000Rmmmm", {}}, {"111110110101nnnn1111dddd000Rmmmm", {}},
            {"111110110110nnnnaaaadddd000Rmmmm", {}}, {"111110110111nnnnaaaadddd0000mmmm", {}},
            {"0100001101nnnddd", {}},
        }},
        {"long_multiply_divide", Plain, 4, {
            {"1111101110o0nnnnllllhhhh0000mmmm", long_mul_ok}, {"111110111100nnnnllllhhhh0000mmmm", long_mul_ok},
            {"111110111110nnnnllllhhhh0000mmmm", long_mul_ok}, {"111110111110nnnnllllhhhh0110mmmm", long_mul_ok},
            {"111110111100nnnnllllhhhh10NMmmmm", long_mul_ok}, {"11111011110onnnnllllhhhh110Xmmmm", long_mul_ok},
            {"111110111o11nnnn1111dddd1111mmmm", {}},
        }},
        {"load_store_imm", Memory, 3, {
            {"111110001oo1bbbbqqqqiiiiiiiiiiii", [](uint32_t e) { return field(e, 22, 21) != 3; }},
            {"111110011oo1bbbbqqqqiiiiiiiiiiii", [](uint32_t e) { return field(e, 22, 21) < 2; }},
            {"111110001oo0bbbbqqqqiiiiiiiiiiii", [](uint32_t e) { return field(e, 22, 21) != 3; }},
            {"111110000oo1bbbbqqqq1PUWiiiiiiii", [](uint32_t e) { return field(e, 22, 21) != 3 && imm8_ok(e); }},
            {"111110010oo1bbbbqqqq1PUWiiiiiiii", [](uint32_t e) { return field(e, 22, 21) < 2 && imm8_ok(e); }},
            {"111110000oo0bbbbqqqq1PUWiiiiiiii", [](uint32_t e) { return field(e, 22, 21) != 3 && imm8_ok(e); }},
            {"01100iiiiibbbqqq", {}}, {"01101iiiiibbbqqq", {}}, {"01110iiiiibbbqqq", {}}, {"01111iiiiibbbqqq", {}},
            {"10000iiiiibbbqqq", {}}, {"10001iiiiibbbqqq", {}},
            {"1111100010o11111qqqqiiiiiiiiiiii", [](uint32_t e) { return field(e, 22, 21) != 3; }},
            {"01001qqqiiiiiiii", {}},
        }},
        {"load_store_reg", Memory, 3, {
            {"111110000oo1bbbbqqqq000000iixxxx", [](uint32_t e) { return field(e, 22, 21) != 3; }},
            {"111110010oo1bbbbqqqq000000iixxxx", [](uint32_t e) { return field(e, 22, 21) < 2; }},
            {"111110000oo0bbbbqqqq000000iixxxx", [](uint32_t e) { return field(e, 22, 21) != 3; }},
            {"0101oooxxxbbbqqq", {}},
        }},
        {"load_store_dual_multiple", Memory | Aligned, 2, {
            {"1110100PU1W1bbbbqqqqttttiiiiiiii", [](uint32_t e) { return dual_ok(e) && field(e, 11, 8) != 6 && field(e, 11, 8) != 7 && field(e, 11, 8) != 11; }},
            {"1110100PU1W0bbbbqqqqttttiiiiiiii", dual_ok},
            {"1110100010W1bbbb000lllllllllllll", multiple_ok}, {"1110100100W1bbbb000lllllllllllll", multiple_ok},
            {"1110100010W0bbbb000lllllllllllll", multiple_ok}, {"1110100100W0bbbb000lllllllllllll", multiple_ok},
            {"11001bbbllllllll", [](uint32_t e) { return (e & 0x0F) && !(e & 0xF0); }},
            {"11000bbbllllllll", [](uint32_t e) { return (e & 0xFF) && !(e & (1u << field(e, 10, 8))); }},
            // Load-acquire and store-release, byte, halfword and word.
            {"111010001101bbbbqqqq1111100o1111", {}}, {"111010001101bbbbqqqq111110101111", {}},
            {"111010001100bbbbqqqq1111100o1111", {}}, {"111010001100bbbbqqqq111110101111", {}},
        }},
        {"stack", Stack, 4, {
            {"1011010Mllllllll", [](uint32_t e) { return (e & 0x1FF) != 0; }},
            {"10111100llllllll", [](uint32_t e) { return (e & 0xFF) != 0; }},
            {"10010qqqiiiiiiii", {}}, {"10011qqqiiiiiiii", {}},
            {"1011000000iiiiii", {}}, {"1011000010iiiiii", {}},
            {"1111100001001101qqqq1101iiiiiiii", [](uint32_t e) { return (e & 0xFF) && (e & 3) == 0; }},
            {"1111100001011101qqqq1011iiiiiiii", [](uint32_t e) { return (e & 0xFF) && (e & 3) == 0; }},
            {"111011010D101101dddd1010iiiiiiii", vldm_ok}, {"111011001D111101dddd1010iiiiiiii", vldm_ok},
        }},
        {"system", Plain, 5, {
            // MRS of APSR, xPSR, IPSR, MSP, MSPLIM and the masks; MSR of APSR and the masks;
            // CPS; hints and barriers.
            {"11110011111011111000dddd000sssss", [](uint32_t e) {
                static const uint32_t ok[] = {0, 3, 5, 8, 10, 16, 17, 19, 20};
                for (uint32_t s : ok) if ((e & 0x1F) == s) return true;
                return false; }},
            {"111100111000nnnn1000kk00000000ss", [](uint32_t e) { return field(e, 11, 10) != 0 && (e & 3) != 2; }},
            {"111100111000nnnn10001000000100ss", {}},
            {"10110110011o00if", [](uint32_t e) { return field(e, 1, 0) != 0; }},
            {"1011111100000000", {}}, {"1011111100010000", {}}, {"1011111101000000", {}},  // NOP YIELD SEV
            {"11110011101111111000111101ss1111", [](uint32_t e) { return field(e, 5, 4) != 3; }},
            {"11110011101111111000111100101111", {}},
            {"0100000101mmmddd", {}},  // an ADC between, to see the flags MSR wrote
        }},
        {"branch", Branches, 6, {}},
        {"it_block", ItBlock, 1, {}},
        {"exclusive", Exclusive, 1, {}},
        {"faults", Faults, 1, {}},
        {"fp_arith", Fp, 4, {
            {"11101110oDoonnnndddd1010NoM0mmmm", fp_arith_ok},
        }},
        {"fp_misc_convert", Fp, 4, {
            {"111011101D11oooodddd1010o1M0mmmm", fp_misc_ok},
            {"111011101D111o1udddd1010s1i0iiii", fp_fixed_ok},
            {"111011101D11iiiidddd10100000iiii", {}},
        }},
        {"fp_v5", Fp, 4, {
            {"111111100Dccnnnndddd1010N0M0mmmm", {}},
            {"111111101D00nnnndddd1010NoM0mmmm", {}},
            {"111111101D1111rrdddd1010o1M0mmmm", {}},
            {"111111101D1110rrdddd101001M0mmmm", {}},
        }},
        {"fp_transfer", Fp, 4, {
            {"11101110000onnnnqqqq1010N0010000", {}},
            {"11101110111100011111101000010000", {}},
            {"11101110111o0001qqqq101000010000", {}},
            {"11101100010otttthhhh101000M1mmmm", [](uint32_t e) { return field(e, 15, 12) != field(e, 19, 16) && ((e & 15) << 1 | field(e, 5, 5)) < 31; }},
            {"111011100D11iiiidddd1010N0M0mmmm", {}},  // VADD/VSUB between the moves
        }},
        {"fp_load_store", Fp | Memory | Aligned, 3, {
            {"11101101U0D1bbbbdddd1010iiiiiiii", {}}, {"11101101U0D0bbbbdddd1010iiiiiiii", {}},
            {"1110110010D1bbbbdddd1010iiiiiiii", vldm_ok}, {"1110110010D0bbbbdddd1010iiiiiiii", vldm_ok},
            {"1110110010W1bbbbdddd1011iiiiiii0", [](uint32_t e) { uint32_t c = e & 0xFF; return c >= 2 && c <= 8 && field(e, 15, 12) * 2 + c <= 32; }},
        }},
    };
}

void emit(std::vector<uint16_t>& code, uint32_t encoding, size_t width) {
    if (width == 32) code.push_back(uint16_t(encoding >> 16));
    code.push_back(uint16_t(encoding));
}

uint32_t generate_one(const Class& c, Rng& rng, size_t& width) {
    for (;;) {
        const Pattern& p = c.patterns[rng.below(uint32_t(c.patterns.size()))];
        uint32_t e = fill(p.bits, rng);
        width = std::strlen(p.bits);
        if (!p.valid || p.valid(e)) return e;
    }
}

uint32_t random_fp(Rng& rng) {
    static const uint32_t special[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F800000, 0xFF800000,
                                       0x7FC00000, 0xFFC00001, 0x7F800001, 0xFFA00000, 0x00000001, 0x807FFFFF,
                                       0x00800000, 0x7F7FFFFF, 0x4F000000, 0xCF000000, 0x3F000000, 0x4B000000,
                                       0x3FC00000, 0x40200000, 0xC0200000, 0x4EFFFFFF, 0x5F800000};
    switch (rng.below(5)) {
    case 0: return special[rng.below(sizeof special / 4)];
    case 1: { float f = float(int(rng.below(2001)) - 1000) / float(1 + rng.below(8)); uint32_t u; std::memcpy(&u, &f, 4); return u; }
    case 2: return (rng.next() & 0x807FFFFF) | ((0x70 + rng.below(0x20)) << 23);  // near 1.0
    case 3: return rng.next() & 0x80FFFFFF;  // tiny and denormal
    default: return rng.next();
    }
}

uint32_t random_word(Rng& rng) {
    static const uint32_t special[] = {0, 1, 2, 31, 32, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0xFFFF, 0x8000, 0x7FFF, 0xFF, 0x80};
    switch (rng.below(5)) {
    case 0: return special[rng.below(sizeof special / 4)];
    case 1: return rng.below(256);
    case 2: return rng.next() & 0xFFFF;
    default: return rng.next();
    }
}

// Forward control flow: conditional and plain branches (16 and 32 bits), CBZ/CBNZ, BL, table
// branches and BX to an address formed with ADR, between flag-setting instructions.
void generate_branches(Rng& rng, const Class& alu, dt_case& out, std::vector<uint16_t>& code) {
    struct Item {
        int kind;  // 0 plain, 1 B<c>16, 2 B16, 3 B<c>.W, 4 B.W, 5 CBZ/CBNZ, 6 BL, 7 TBB, 8 TBH, 9 ADR+BX
        uint32_t encoding;
        size_t width;
        size_t size;  // bytes
        int target = 0;
    };
    std::vector<Item> items;
    unsigned count = 3 + rng.below(6);
    for (unsigned i = 0; i < count; ++i) {
        Item it{};
        if (rng.chance(45)) {
            it.kind = 0;
            it.encoding = generate_one(alu, rng, it.width);
            it.size = it.width / 8;
        } else {
            it.kind = 1 + int(rng.below(9));
            static const size_t sizes[] = {0, 2, 2, 4, 4, 2, 4, 8, 12, 6};
            it.size = sizes[it.kind];
        }
        items.push_back(it);
    }
    items.push_back(Item{0, 0xBF00, 16, 2});  // a NOP last: CBZ/CBNZ always has a target ahead
    std::vector<uint32_t> offsets(items.size() + 1, 0);
    for (size_t i = 0; i < items.size(); ++i) offsets[i + 1] = offsets[i] + uint32_t(items[i].size);
    for (size_t i = 0; i < items.size(); ++i) {
        Item& it = items[i];
        uint32_t address = DT_CODE_ADDR + offsets[i];
        auto target_after = [&](uint32_t min_address) {
            std::vector<uint32_t> options;
            for (size_t j = i + 1; j <= items.size(); ++j)
                if (DT_CODE_ADDR + offsets[j] >= min_address) options.push_back(DT_CODE_ADDR + offsets[j]);
            return options.empty() ? 0u : options[rng.below(uint32_t(options.size()))];
        };
        switch (it.kind) {
        case 0: emit(code, it.encoding, it.width); break;
        case 1: case 2: {
            uint32_t t = target_after(0);
            uint32_t off = (t - (address + 4)) >> 1;
            if (it.kind == 1) emit(code, 0xD000 | (rng.below(14) << 8) | (off & 0xFF), 16);
            else emit(code, 0xE000 | (off & 0x7FF), 16);
            break;
        }
        case 3: case 4: case 6: {
            uint32_t t = target_after(0);
            uint32_t off = t - (address + 4);
            uint32_t s = (off >> 24) & 1, imm11 = (off >> 1) & 0x7FF;
            if (it.kind == 3) {
                uint32_t imm6 = (off >> 12) & 0x3F, j1 = (off >> 18) & 1, j2 = (off >> 19) & 1;
                emit(code, (0xF000u | (s << 10) | (rng.below(14) << 6) | imm6) << 16 | 0x8000 | (j1 << 13) | (j2 << 11) | imm11, 32);
            } else {
                uint32_t imm10 = (off >> 12) & 0x3FF, i1 = (off >> 23) & 1, i2 = (off >> 22) & 1;
                uint32_t j1 = !(i1 ^ s), j2 = !(i2 ^ s);
                uint32_t h2 = (it.kind == 6 ? 0xD000u : 0x9000u) | (j1 << 13) | (j2 << 11) | imm11;
                emit(code, (0xF000u | (s << 10) | imm10) << 16 | h2, 32);
            }
            break;
        }
        case 5: {
            uint32_t t = target_after(address + 4);
            uint32_t off = t - (address + 4);
            uint32_t reg = rng.below(8);
            emit(code, 0xB100 | (rng.below(2) << 11) | (((off >> 6) & 1) << 9) | (((off >> 1) & 0x1F) << 3) | reg, 16);
            break;
        }
        case 7: case 8: {
            // TBB/TBH [pc, r4]: r4 holds 0..3; the table follows the instruction.
            bool half = it.kind == 8;
            uint32_t table_end = address + 4 + (half ? 8 : 4);
            emit(code, 0xE8DF, 16);
            emit(code, half ? 0xF014 : 0xF004, 16);
            uint8_t entries[8];
            for (int k = 0; k < 4; ++k) {
                uint32_t t = target_after(table_end);
                uint32_t e = (t - (address + 4)) / 2;
                if (half) { entries[2 * k] = uint8_t(e); entries[2 * k + 1] = uint8_t(e >> 8); }
                else entries[k] = uint8_t(e);
            }
            for (int k = 0; k < (half ? 8 : 4); k += 2) code.push_back(uint16_t(entries[k] | (entries[k + 1] << 8)));
            break;
        }
        default: {
            // ADDW r12, pc, #(target - Align(pc, 4) + 1); BX r12
            uint32_t t = target_after(address + 6);
            uint32_t imm = t - ((address + 4) & ~3u) + 1;
            emit(code, (0xF20F0000u | ((imm >> 11) & 1) << 26) | (((imm >> 8) & 7) << 12) | (12u << 8) | (imm & 0xFF), 32);
            emit(code, 0x4760, 16);
            break;
        }
        }
    }
    out.r[4] = rng.below(4);
}

struct Generator {
    std::vector<Class> all = classes();
    const Class& find(const char* name) const {
        for (const Class& c : all)
            if (!std::strcmp(c.name, name)) return c;
        std::abort();
    }

    dt_case make(const Class& c, uint32_t class_index, uint32_t number, Rng& rng) {
        dt_case out{};
        out.id = (class_index << 24) | number;
        out.seed = rng.next();
        for (int i = 0; i < 13; ++i) out.r[i] = random_word(rng);
        out.r[13] = DT_STACK_ADDR + DT_STACK_SIZE / 2;
        out.r[14] = random_word(rng);
        out.apsr = rng.next() & 0xF80F0000u;
        out.fpscr = ((rng.below(4)) << 22) | (rng.chance(25) ? 1u << 24 : 0) | (rng.chance(25) ? 1u << 25 : 0) |
                    (rng.chance(20) ? 1u << 26 : 0) |
                    (rng.next() & 0xF0000000u);
        for (int i = 0; i < 32; ++i) out.s[i] = random_fp(rng);
        if (c.kind & (Memory | Exclusive | Faults)) {
            for (int b : {6, 7, 11}) {
                out.r[b] = DT_DATA_ADDR + 8192 + rng.below(16384);
                if (c.kind & (Aligned | Exclusive)) out.r[b] &= ~3u;
            }
            out.r[4] = rng.below(256);
            out.r[5] = rng.below(256);
        }
        std::vector<uint16_t> code;
        if (c.kind & Branches) {
            // Between the branches: flag setters and moves that leave r4 (the table index) alone.
            static const Class filler{"branch_filler", Plain, 1, {
                {"00101nnniiiiiiii", {}}, {"0100001010mmmnnn", {}}, {"0100001000mmmnnn", {}},
                {"0100001011mmmnnn", {}}, {"001000ddiiiiiiii", {}}, {"0001100mmmnnn0dd", {}},
                {"11110i011011nnnn0iii1111iiiiiiii", modified_imm_ok},
            }};
            generate_branches(rng, filler, out, code);
        } else if (c.kind & ItBlock) {
            uint32_t firstcond = rng.below(14), mask = 1 + rng.below(15);
            unsigned count = 4 - unsigned(__builtin_ctz(mask));
            emit(code, 0xBF00 | (firstcond << 4) | mask, 16);
            const Class* inner[] = {&find("alu16"), &find("dp_modified_imm"), &find("dp_shifted_reg"), &find("multiply")};
            for (unsigned i = 0; i < count; ++i) {
                size_t width;
                uint32_t e = generate_one(*inner[rng.below(4)], rng, width);
                emit(code, e, width);
            }
        } else if (c.kind & Exclusive) {
            uint32_t size = rng.below(3);  // word, byte, halfword
            uint32_t base = 6 + rng.below(2), t = rng.below(4), t2 = rng.below(4), d = 8 + rng.below(3);
            uint32_t imm = rng.below(64);
            if (size == 0) emit(code, (0xE8500000u | (base << 16) | (t << 12) | 0xF00 | imm), 32);
            else emit(code, (0xE8D00000u | (base << 16) | (t << 12) | 0xF00 | (size == 1 ? 0x4F : 0x5F)), 32);
            if (rng.chance(30)) emit(code, 0xF3BF8F2F, 32);  // CLREX
            if (rng.chance(30)) emit(code, 0x1C00 | (rng.below(8) << 3) | (4 + rng.below(2)), 16);
            if (size == 0) {
                uint32_t other = rng.chance(15) ? imm ^ 1 : imm;
                emit(code, 0xE8400000u | (base << 16) | (t2 << 12) | (d << 8) | other, 32);
            } else {
                emit(code, 0xE8C00000u | (base << 16) | (t2 << 12) | 0xF00 | (size == 1 ? 0x40 : 0x50) | d, 32);
            }
        } else if (c.kind & Faults) {
            // Alignment faults, undefined instructions, division by zero (not trapped).
            uint32_t base = 6 + rng.below(2);
            switch (rng.below(6)) {
            case 0: out.r[base] |= 1 + rng.below(3); emit(code, 0xE9D00000u | (base << 16) | (0u << 12) | (1u << 8), 32); break;
            case 1: out.r[base] |= 2; emit(code, 0xE8900000u | (base << 16) | 0x0007, 32); break;
            case 2: out.r[base] |= 1; emit(code, 0xE8500F00u | (base << 16), 32); break;
            case 3: emit(code, 0xDE00 | rng.below(256), 16); break;
            case 4: out.r[1] = 0; emit(code, 0xFB90F0F1u | (rng.below(2) << 21), 32); break;
            default: emit(code, 0xF7F0A000u | rng.below(4096) | (rng.below(16) << 16), 32); break;
            }
        } else {
            unsigned length = 1 + rng.below(c.max_length);
            for (unsigned i = 0; i < length; ++i) {
                size_t width;
                uint32_t e = generate_one(c, rng, width);
                emit(code, e, width);
            }
        }
        if (code.size() > DT_MAX_CODE) code.resize(DT_MAX_CODE);
        out.code_len = uint32_t(code.size());
        std::memcpy(out.code, code.data(), code.size() * 2);
        return out;
    }
};

class NoBus : public armv8m::Bus {
public:
    bool read(uint32_t, unsigned, uint32_t&) override { return false; }
    bool write(uint32_t, unsigned, uint32_t) override { return false; }
};

// Runs one case on our core; the result in the harness's form.
dt_result run_ours(const dt_case& c, uint32_t exit_address) {
    static std::vector<uint32_t> code(DT_CODE_SIZE / 4), data(DT_DATA_SIZE / 4), stack(DT_STACK_SIZE / 4);
    dt_fill(c.seed, code.data(), data.data(), stack.data());
    uint16_t* h = reinterpret_cast<uint16_t*>(code.data());
    std::memcpy(h, c.code, c.code_len * 2);
    uint32_t stop = DT_CODE_ADDR + c.code_len * 2;
    // The harness's epilogue, which literal loads near the end of the code can read.
    uint32_t n = c.code_len;
    if (n & 1) h[n++] = 0xBF00;
    h[n++] = 0xF8DF;
    h[n++] = 0xF000;
    h[n++] = uint16_t(exit_address);
    h[n++] = uint16_t(exit_address >> 16);
    NoBus bus;
    armv8m::Core core(bus);
    core.map_memory(DT_CODE_ADDR, DT_CODE_SIZE, reinterpret_cast<uint8_t*>(code.data()));
    core.map_memory(DT_DATA_ADDR, DT_DATA_SIZE, reinterpret_cast<uint8_t*>(data.data()));
    core.map_memory(DT_STACK_ADDR, DT_STACK_SIZE, reinterpret_cast<uint8_t*>(stack.data()));
    for (int i = 0; i < 15; ++i) core.r[i] = c.r[i];
    core.set_apsr(c.apsr);
    core.fpscr = c.fpscr;
    std::memcpy(core.s, c.s, sizeof core.s);
    core.shcsr = 7u << 16;
    core.cpacr = 0x00F00000u;  // the harness's start-up grants the FPU
    core.control = 0xC;  // FPCA, SFPA: the harness has used the FPU before the case (its FPSCR stands)
    core.r[15] = DT_CODE_ADDR;
    core.set_stop_address(stop);
    core.stop_on_fault = true;
    dt_result out{};
    out.id = c.id;
    armv8m::Stop result = core.run(1000);
    if (result == armv8m::Stop::Fault) {
        out.fault = uint32_t(core.fault_raised);
        out.cfsr = core.cfsr;
        out.fault_pc = core.r[15];
    } else if (result != armv8m::Stop::Address) {
        out.fault = 0xDEAD0000u | uint32_t(result);
        out.fault_pc = core.r[15];
    }
    for (int i = 0; i < 15; ++i) out.r[i] = core.r[i];
    out.apsr = core.apsr();
    out.fpscr = core.fpscr;
    std::memcpy(out.s, core.s, sizeof out.s);
    dt_diff(c.seed, data.data(), stack.data(), out.r[13], &out);
    return out;
}

std::string describe(const dt_case& c, const dt_result& q, const dt_result& o) {
    std::string text;
    char line[256];
    std::snprintf(line, sizeof line, "case %06x  code:", c.id);
    text += line;
    for (uint32_t i = 0; i < c.code_len; ++i) {
        std::snprintf(line, sizeof line, " %04x", c.code[i]);
        text += line;
    }
    text += "\n";
    auto cmp = [&](const char* name, uint32_t in, uint32_t qv, uint32_t ov) {
        if (qv == ov) return;
        std::snprintf(line, sizeof line, "  %-8s in %08x  qemu %08x  core %08x\n", name, in, qv, ov);
        text += line;
    };
    for (int i = 0; i < 15; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "r%d", i);
        cmp(name, c.r[i], q.r[i], o.r[i]);
    }
    cmp("apsr", c.apsr, q.apsr, o.apsr);
    cmp("fpscr", c.fpscr, q.fpscr, o.fpscr);
    for (int i = 0; i < 32; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "s%d", i);
        cmp(name, c.s[i], q.s[i], o.s[i]);
    }
    cmp("fault", 0, q.fault, o.fault);
    cmp("cfsr", 0, q.cfsr, o.cfsr);
    cmp("faultpc", 0, q.fault_pc, o.fault_pc);
    cmp("diffs", 0, q.diff_count, o.diff_count);
    for (uint32_t i = 0; i < std::min(q.diff_count, uint32_t(DT_MAX_DIFFS)) && i < 8; ++i) {
        if (i < o.diff_count && !std::memcmp(q.diffs[i], o.diffs[i], 8)) continue;
        std::snprintf(line, sizeof line, "  mem[%08x] qemu %08x  core %08x@%08x\n", q.diffs[i][0], q.diffs[i][1],
                      i < o.diff_count ? o.diffs[i][1] : 0, i < o.diff_count ? o.diffs[i][0] : 0);
        text += line;
    }
    return text;
}

bool same(const dt_result& q, const dt_result& o) {
    if (std::memcmp(q.r, o.r, sizeof q.r) || (q.apsr & 0xF80F0000u) != (o.apsr & 0xF80F0000u) || q.fpscr != o.fpscr)
        return false;
    if (std::memcmp(q.s, o.s, sizeof q.s)) return false;
    if (q.fault != o.fault || q.fault_pc != o.fault_pc) return false;
    if (q.fault && q.cfsr != o.cfsr) return false;
    if (q.diff_count != o.diff_count) return false;
    uint32_t n = std::min(q.diff_count, uint32_t(DT_MAX_DIFFS));
    return !std::memcmp(q.diffs, o.diffs, n * 8);
}

}  // namespace

int main(int argc, char** argv) {
    std::string harness, only, dir, qemu = "qemu-system-arm";
    uint64_t seed = 1;
    unsigned count = 200, show = 5;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--harness") harness = value();
        else if (a == "--seed") seed = std::strtoull(value().c_str(), nullptr, 0);
        else if (a == "--count") count = unsigned(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--class") only = value();
        else if (a == "--dir") dir = value();
        else if (a == "--qemu") qemu = value();
        else if (a == "--show") show = unsigned(std::strtoul(value().c_str(), nullptr, 0));
        else {
            std::fprintf(stderr, "usage: %s --harness ELF [--seed N] [--count N per class] [--class NAME] [--dir DIR]\n", argv[0]);
            return 2;
        }
    }
    if (harness.empty()) {
        std::fprintf(stderr, "--harness is required\n");
        return 2;
    }
    if (char* absolute = realpath(harness.c_str(), nullptr)) {  // qemu runs in the cases' directory
        harness = absolute;
        std::free(absolute);
    }
    if (dir.empty()) {
        char tmpl[] = "/tmp/armv8m-difftest-XXXXXX";
        if (!mkdtemp(tmpl)) return 2;
        dir = tmpl;
    }
    ::mkdir(dir.c_str(), 0755);
    Generator gen;
    Rng rng{seed * 0x9E3779B97F4A7C15ull + 1};
    std::vector<dt_case> cases;
    std::vector<std::string> names;
    for (uint32_t ci = 0; ci < gen.all.size(); ++ci) {
        const Class& c = gen.all[ci];
        names.push_back(c.name);
        if (!only.empty() && only != c.name) continue;
        for (unsigned k = 0; k < count; ++k) cases.push_back(gen.make(c, ci, k, rng));
    }
    std::string cases_path = dir + "/cases.bin", results_path = dir + "/results.bin";
    {
        std::ofstream f(cases_path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(cases.data()), std::streamsize(cases.size() * sizeof(dt_case)));
    }
    std::remove(results_path.c_str());
    std::string command = "cd '" + dir + "' && '" + qemu + "' -M mps2-an505 -nographic -monitor none -serial null " +
                          "-semihosting-config enable=on,target=native -kernel '" + harness +
                          "' -append 'cases.bin results.bin' </dev/null";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "qemu failed: %s\n", command.c_str());
        return 2;
    }
    std::vector<dt_result> results(cases.size());
    {
        std::ifstream f(results_path, std::ios::binary);
        f.read(reinterpret_cast<char*>(results.data()), std::streamsize(results.size() * sizeof(dt_result)));
        if (size_t(f.gcount()) != results.size() * sizeof(dt_result)) {
            std::fprintf(stderr, "qemu wrote %zu of %zu results\n", size_t(f.gcount()) / sizeof(dt_result), results.size());
            return 2;
        }
    }
    std::map<uint32_t, std::pair<unsigned, unsigned>> tally;  // class: cases, mismatches
    unsigned shown = 0, bad = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        dt_result ours = run_ours(cases[i], results[i].exit_address);
        ours.exit_address = results[i].exit_address;
        auto& t = tally[cases[i].id >> 24];
        ++t.first;
        if (!same(results[i], ours)) {
            ++t.second;
            ++bad;
            if (shown++ < show) std::fputs(describe(cases[i], results[i], ours).c_str(), stdout);
        }
    }
    std::printf("%-26s %8s %8s\n", "class", "cases", "differ");
    for (auto& [ci, t] : tally) std::printf("%-26s %8u %8u\n", names[ci].c_str(), t.first, t.second);
    std::printf("%zu cases, %u differ (seed %llu)\n", cases.size(), bad, (unsigned long long)seed);
    return bad ? 1 : 0;
}
