/* The debugger tests' image in SSRAM1 (secure alias), where the AN505 board starts. */
MEMORY { RAM (rwx) : ORIGIN = 0x10000000, LENGTH = 0x80000 }
ENTRY(reset)
SECTIONS {
    .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } > RAM
    .data : { *(.data*) } > RAM
    .bss : { *(.bss*) *(COMMON) } > RAM
}
