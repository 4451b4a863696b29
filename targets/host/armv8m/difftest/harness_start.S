@ The QEMU side of the differential test: start-up, the case runner and the fault catcher.
    .syntax unified
    .thumb

    .section .vectors, "a"
    .word 0x10080000            @ initial MSP: top of the harness image's half of SSRAM1
    .word reset + 1
    .word fault + 1             @ NMI
    .word fault + 1             @ HardFault
    .word fault + 1             @ MemManage
    .word fault + 1             @ BusFault
    .word fault + 1             @ UsageFault
    .word fault + 1             @ SecureFault
    .rept 8
    .word fault + 1
    .endr

    .text
    .global reset
    .type reset, %function
reset:
    ldr r0, =0xE000ED88         @ CPACR: CP10, CP11 full access
    ldr r1, [r0]
    orr r1, r1, #(0xF << 20)
    str r1, [r0]
    ldr r0, =0xE000ED24         @ SHCSR: MemManage, BusFault, UsageFault handlers on
    ldr r1, [r0]
    orr r1, r1, #(7 << 16)
    str r1, [r0]
    dsb
    isb
    bl main
1:  b 1b

    .global dt_run_case
    .type dt_run_case, %function
dt_run_case:                    @ r0: const struct dt_case*
    push {r4-r11, lr}
    clrex                       @ every case starts with the local monitor open
    movs r1, #0                 @ and with no mask a previous case left set
    msr primask, r1
    msr basepri, r1
    msr faultmask, r1
    ldr r1, =dt_saved_sp
    str sp, [r1]
    add r1, r0, #76
    vldm r1, {s0-s31}
    ldr r1, [r0, #72]
    vmsr fpscr, r1
    ldr r1, [r0, #68]
    msr APSR_nzcvqg, r1
    ldr r1, [r0, #60]
    mov sp, r1
    ldr lr, [r0, #64]
    add.w r0, r0, #8
    ldm r0, {r0-r12}
    ldr pc, =0x10100001

    .global dt_exit
    .type dt_exit, %function
dt_exit:                        @ every register as the case left it
    stmdb sp, {r0-r12}
    ldr r0, =dt_current + 4
    str sp, [r0, #52]
    str lr, [r0, #56]
    mrs r1, apsr
    str r1, [r0, #60]
    vmrs r1, fpscr
    str r1, [r0, #64]
    add r1, r0, #68
    vstm r1, {s0-s31}
    sub r1, sp, #52
    movs r2, #13
1:  ldr r3, [r1], #4
    str r3, [r0], #4
    subs r2, #1
    bne 1b
    ldr r0, =dt_saved_sp
    ldr sp, [r0]
    pop {r4-r11, pc}

    .type fault, %function
fault:                          @ note the fault, then return to dt_exit with the case's registers
    vmrs r3, fpscr              @ an FP instruction: the lazily reserved FP frame is filled now
    ldr r0, =dt_fault_info
    mrs r1, ipsr
    str r1, [r0]
    ldr r2, =0xE000ED28
    ldr r1, [r2]
    str r1, [r0, #4]
    str r1, [r2]                @ CFSR bits are cleared by writing them
    ldr r2, =0xE000ED2C
    ldr r1, [r2]
    str r1, [r2]
    ldr r1, [sp, #24]
    str r1, [r0, #8]
    ldr r1, [sp, #0x60]         @ the case's FPSCR, from the frame the vmrs above filled
    str r1, [r0, #12]
    ldr r1, =dt_exit
    str r1, [sp, #24]
    ldr r1, [sp, #28]
    ldr r2, =0xF90F0200         @ flags, GE, T and the alignment bit; no IT state
    and r1, r1, r2
    str r1, [sp, #28]
    bx lr

    .bss
    .align 2
    .global dt_saved_sp
dt_saved_sp: .space 4
    .global dt_fault_info
dt_fault_info: .space 16
