/* The STM32U5's memory map and flash geometry (the chip database's part generated), and how the
   updater image divides its RAM: plain preprocessor numbers, so that the C++ code (stm32u5xx.h),
   the simulated device's models and both linker scripts (the .ld.in templates in cmake,
   preprocessed) read the same facts. Keep this file free of anything but #define and #include
   lines. */
#ifndef STM32U5_MEMORY_MAP_H
#define STM32U5_MEMORY_MAP_H

/* Flash (STM32U5_FLASH_BASE, _MAX_SIZE, _PAGE_SIZE) and the contiguous SRAM (STM32U5_SRAM_BASE,
   _SIZE): generated from the chip database (tools/chipgen). */
#include "stm32u5/chip_memory.h"

/* The size in KiB is read from FLASHSIZE at run time (RM0456, device electronic signature). */
#define STM32U5_FLASH_DEFAULT_SIZE_KB 4096 /* when FLASHSIZE reads 0 or 0xFFFF */
#define STM32U5_FLASHSIZE_BASE 0x0BFA07A0  /* 16-bit flash size in KiB */

/* The updater image runs from RAM: code, data and statics first, then the heap, then the main
   stack (exceptions and start-up) at the top. */
#define TORVANE_IMAGE_RAM_SIZE 0x00068000 /* budget for code, data and statics */
#define TORVANE_HEAP_START (STM32U5_SRAM_BASE + TORVANE_IMAGE_RAM_SIZE)
#define TORVANE_HEAP_SIZE 2128368
#define TORVANE_MAIN_STACK_SIZE (STM32U5_SRAM_SIZE - TORVANE_IMAGE_RAM_SIZE - TORVANE_HEAP_SIZE)

/* Device interrupt lines of the STM32U59x/5Ax die (exception numbers 16 and up; RM0456, NVIC
   vector table): the chip database lists the lines this part uses, the highest 131, but the
   table has positions for the die's peripherals this part lacks. */
#define STM32U5_IRQ_COUNT 141

#endif
