/* The STM32U5's memory map and flash geometry, and how the updater image divides its RAM:
   written once, here, as plain preprocessor numbers, so that the C++ code (stm32u5xx.h), the
   simulated device's models and both linker scripts (the .ld.in templates in cmake, preprocessed) read the same
   facts. Keep this file free of anything but #define lines. */
#ifndef STM32U5_MEMORY_MAP_H
#define STM32U5_MEMORY_MAP_H

/* Main flash: 8 KiB pages in two banks; the size in KiB is read from FLASHSIZE at run time. */
#define STM32U5_FLASH_BASE 0x08000000
#define STM32U5_FLASH_MAX_SIZE 0x00400000 /* 4 MiB, the largest part */
#define STM32U5_FLASH_PAGE_SIZE 0x2000
#define STM32U5_FLASH_DEFAULT_SIZE_KB 4096 /* when FLASHSIZE reads 0 or 0xFFFF */
#define STM32U5_FLASHSIZE_BASE 0x0BFA07A0  /* 16-bit flash size in KiB */

/* SRAM1-3 and SRAM5, contiguous. */
#define STM32U5_SRAM_BASE 0x20000000
#define STM32U5_SRAM_SIZE 0x00270000

/* The updater image runs from RAM: code, data and statics first, then the heap, then the main
   stack (exceptions and start-up) at the top. */
#define TORVANE_IMAGE_RAM_SIZE 0x00068000 /* budget for code, data and statics */
#define TORVANE_HEAP_START (STM32U5_SRAM_BASE + TORVANE_IMAGE_RAM_SIZE)
#define TORVANE_HEAP_SIZE 2128368
#define TORVANE_MAIN_STACK_SIZE (STM32U5_SRAM_SIZE - TORVANE_IMAGE_RAM_SIZE - TORVANE_HEAP_SIZE)

/* Device interrupt lines of the STM32U59x/5Ax (exception numbers 16 and up). */
#define STM32U5_IRQ_COUNT 141

#endif
