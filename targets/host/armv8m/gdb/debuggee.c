/* The image the debugger tests run on the AN505 board: functions to stop in with known
   arguments, FP values in registers, a table of words to dump, and a store to unmapped space
   whose bus error the debugger reports before the handler ends the run. */
#include <stdint.h>

void reset(void);
void fault(void);

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))0x10080000u, reset, fault, fault, fault, fault, fault, fault,
    fault, fault, fault, fault, fault, fault, fault, fault,
};

volatile uint32_t table[4] = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
volatile float result;
volatile int sum;

/* Semihosting SYS_EXIT: 0x20026 is a clean exit, anything else a failure. */
static void __attribute__((noreturn)) leave(uint32_t reason) {
    register uint32_t r0 __asm__("r0") = 0x18;
    register uint32_t r1 __asm__("r1") = reason;
    __asm__ volatile("bkpt 0xab" : : "r"(r0), "r"(r1) : "memory");
    for (;;) {
    }
}

__attribute__((noinline)) int add3(int a, int b, int c) {
    int partial = a + b;
    partial += c;
    return partial;
}

__attribute__((noinline)) float scale(float x, float k) {
    return x * k + 0.5f;
}

__attribute__((noinline)) void poke_unmapped(void) {
    *(volatile uint32_t*)0x60000000u = 1;
}

__attribute__((noinline)) static void work(void) {
    sum = add3(1, 2, 3);
    result = scale(2.5f, 4.0f);
    poke_unmapped();
}

void fault(void) {
    leave(0x20023);
}

void reset(void) {
    *(volatile uint32_t*)0xE000ED88u |= 0xFu << 20; /* CPACR: the FPU */
    *(volatile uint32_t*)0xE000ED24u |= 7u << 16;   /* SHCSR: MemManage, BusFault, UsageFault */
    __asm__ volatile("dsb\n\tisb" ::: "memory");
    work();
    leave(0x20026);
}
