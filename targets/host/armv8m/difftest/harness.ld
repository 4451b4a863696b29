/* The harness image in the low half MiB of SSRAM1 (secure alias); the cases' code, data and
   stack regions lie above it (difftest_case.h). */
MEMORY { RAM (rwx) : ORIGIN = 0x10000000, LENGTH = 0x80000 }
ENTRY(reset)
SECTIONS {
    .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } > RAM
    .data : { *(.data*) } > RAM
    .bss (NOLOAD) : { *(.bss*) *(COMMON) } > RAM
}
