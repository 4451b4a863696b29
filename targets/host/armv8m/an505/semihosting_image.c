/* An image that hands the board's semihosting pointers to no memory, the way a broken or hostile
   image would. The last word of its command line picks the call; a call the board serves
   anyway ends in a clean exit, which the test counts as a failure. */
#include <stdint.h>

void reset(void);

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))0x10080000u, reset, reset, reset, reset, reset, reset, reset,
    reset, reset, reset, reset, reset, reset, reset, reset,
};

/* Unmapped on the board: between SSRAM1's alias and the peripherals. */
#define NOWHERE 0x00800000u

static uint32_t semihost(uint32_t op, uint32_t arg) {
    register uint32_t r0 __asm__("r0") = op;
    register uint32_t r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

static int same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

static char line[128];
static uint32_t block[2];
/* The end of SSRAM1's alias, with no terminating zero before it. */
#define UNTERMINATED (0x00400000u - 4u)

void reset(void) {
    block[0] = (uint32_t)line;
    block[1] = sizeof line;
    if (semihost(0x15, (uint32_t)block) != 0) semihost(0x18, 0x20023);
    const char* word = line;
    for (const char* p = line; *p; ++p)
        if (*p == ' ') word = p + 1;
    if (same(word, "write0")) {
        semihost(0x04, NOWHERE);
    } else if (same(word, "write0-unterminated")) {
        *(volatile uint32_t*)UNTERMINATED = 0x41414141u;
        semihost(0x04, UNTERMINATED);
    } else if (same(word, "writec")) {
        semihost(0x03, NOWHERE);
    } else if (same(word, "cmdline-block")) {
        semihost(0x15, UNTERMINATED); /* the length word lies past the end */
    } else if (same(word, "cmdline-buffer")) {
        block[0] = 0x00400000u - 8u; /* room for 8 of the line's characters */
        block[1] = sizeof line;
        semihost(0x15, (uint32_t)block);
    }
    semihost(0x18, 0x20026);
    for (;;) {
    }
}
