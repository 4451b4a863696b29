/* The emulated Cortex-M33 test board (Arm MPS2+ with the AN505 FPGA image, as qemu-system-arm
   models it), in the secure state it starts in. Read by the board file and the linker script;
   keep it free of anything but #define lines. */
#ifndef AN505_MEMORY_MAP_H
#define AN505_MEMORY_MAP_H

#define AN505_SSRAM1_BASE 0x10000000 /* secure alias; the reset vector table is read here */
#define AN505_SSRAM1_SIZE 0x00400000
#define AN505_IMAGE_SIZE 0x00080000  /* code, data and statics of a test image */
#define AN505_MAIN_STACK_SIZE 0x4000
#define AN505_UART0_BASE 0x50200000  /* CMSDK APB UART, secure alias */
#define AN505_TIMER0_BASE 0x50000000 /* CMSDK APB timers, secure alias */
#define AN505_TIMER1_BASE 0x50001000
#define AN505_TIMER1_IRQ 4
#define AN505_SYSCLK_HZ 20000000
#define AN505_IRQ_COUNT 96
/* A device interrupt nothing on the board drives: tests pend it from software. */
#define AN505_SOFTWARE_IRQ 90

#endif
