/* Runs every case of the file named first on the command line and writes what each left behind
   to the file named second, over semihosting. */
#include <string.h>

#include "difftest_case.h"

struct dt_result dt_current;
extern uint32_t dt_fault_info[4];
void dt_run_case(const struct dt_case* c);
void dt_exit(void);

static int semihost(int op, void* args) {
    register int r0 __asm__("r0") = op;
    register void* r1 __asm__("r1") = args;
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

static int open_file(const char* name, int mode) {
    uint32_t args[3] = {(uint32_t)name, (uint32_t)mode, (uint32_t)strlen(name)};
    return semihost(0x01, args);
}

static struct dt_case current_case;
static char cmdline[256];

int main(void) {
    uint32_t args[3] = {(uint32_t)cmdline, sizeof cmdline - 1, 0};
    semihost(0x15, args);
    /* "kernel cases results": the last two words. */
    char* words[8];
    int count = 0;
    for (char* p = cmdline; *p && count < 8;) {
        while (*p == ' ') *p++ = 0;
        if (!*p) break;
        words[count++] = p;
        while (*p && *p != ' ') ++p;
    }
    int in = open_file(words[count - 2], 1);
    int out = open_file(words[count - 1], 5);
    uint32_t* code = (uint32_t*)DT_CODE_ADDR;
    for (;;) {
        uint32_t read_args[3] = {(uint32_t)in, (uint32_t)&current_case, sizeof current_case};
        if (semihost(0x06, read_args) != 0) break;
        dt_fill(current_case.seed, code, (uint32_t*)DT_DATA_ADDR, (uint32_t*)DT_STACK_ADDR);
        uint16_t* h = (uint16_t*)DT_CODE_ADDR;
        uint32_t n = current_case.code_len;
        memcpy(h, current_case.code, n * 2);
        if (n & 1) h[n++] = 0xBF00;  /* NOP up to a word boundary */
        h[n++] = 0xF8DF;             /* ldr.w pc, [pc, #0] */
        h[n++] = 0xF000;
        uint32_t exit_address = (uint32_t)&dt_exit; /* a Thumb function: bit 0 set */
        h[n++] = (uint16_t)exit_address;
        h[n++] = (uint16_t)(exit_address >> 16);
        __asm__ volatile("dsb\n isb" ::: "memory");
        memset(&dt_current, 0, sizeof dt_current);
        dt_fault_info[0] = dt_fault_info[1] = dt_fault_info[2] = dt_fault_info[3] = 0;
        dt_current.id = current_case.id;
        dt_current.exit_address = exit_address;
        dt_run_case(&current_case);
        dt_current.fault = dt_fault_info[0];
        dt_current.cfsr = dt_fault_info[1];
        dt_current.fault_pc = dt_fault_info[2];
        /* After a fault the FPSCR the exception return leaves is not the case's own: take the
           value the fault handler found in the stacked frame. */
        if (dt_current.fault) dt_current.fpscr = dt_fault_info[3];
        dt_diff(current_case.seed, (uint32_t*)DT_DATA_ADDR, (uint32_t*)DT_STACK_ADDR, dt_current.r[13], &dt_current);
        uint32_t write_args[3] = {(uint32_t)out, (uint32_t)&dt_current, sizeof dt_current};
        semihost(0x05, write_args);
    }
    uint32_t close_args[1] = {(uint32_t)out};
    semihost(0x02, close_args);
    semihost(0x18, (void*)0x20026);
    return 0;
}
