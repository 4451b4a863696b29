// Device interrupts that drivers claim at run time: one slot per claimable interrupt, each
// bound to the STM32U5 interrupt of the same name, and the names crash reports print.
#pragma once

#include <stdint.h>

typedef enum : uint8_t {
    KoraHalInterruptIdSdMmc1 = 0,
    KoraHalInterruptIdGPDMA1Channel0 = 1,  // channel n is id n + 1
    KoraHalInterruptIdGPDMA1Channel15 = 16,
    KoraHalInterruptIdLPDMA1Channel0 = 17,
    KoraHalInterruptIdLPDMA1Channel3 = 20,
    KoraHalInterruptIdDMA2D = 21,
    KoraHalInterruptIdGPU2D = 22,       // no such interrupt on this chip
    KoraHalInterruptIdGPU2DError = 23,  // no such interrupt on this chip
    KoraHalInterruptIdUsart1 = 24,
    KoraHalInterruptIdUsart2 = 25,
    KoraHalInterruptIdUsart3 = 26,
    KoraHalInterruptIdUsart6 = 27,
    KoraHalInterruptIdUart4 = 28,
    KoraHalInterruptIdUart5 = 29,
    KoraHalInterruptIdRcc = 30,
    KoraHalInterruptIdLPUART1 = 31,
    KoraHalInterruptIdLPTIM1 = 32,
    KoraHalInterruptIdLPTIM4 = 35,
    KoraHalInterruptIdUCPD1 = 36,
    KoraHalInterruptIdUSBHS = 37,
    KoraHalInterruptIdTIM5 = 38,  // the front display's scan timer
    KoraHalInterruptIdMax = 39,
} KoraHalInterruptId;

// Hardware preemption level = 10 - priority (smaller is more urgent).
typedef enum : int8_t {
    KoraHalInterruptPriorityLowest = -3,
    KoraHalInterruptPriorityLower = -2,
    KoraHalInterruptPriorityLow = -1,
    KoraHalInterruptPriorityNormal = 0,
    KoraHalInterruptPriorityHigh = 1,
    KoraHalInterruptPriorityHigher = 2,
    KoraHalInterruptPriorityHighest = 3,
    KoraHalInterruptPriorityKamiSama = 6,  // above the kernel: never masked by a critical section
} KoraHalInterruptPriority;

typedef void (*KoraHalInterruptISR)(void* context);

// With an isr: claims the id (a second claim crashes), clears its pending bit, sets its level
// and enables it. With a null isr: disables it, clears the pending bit and empties the slot.
// An id above 38 or a priority outside -3..3 and 6 crashes.
void kora_hal_interrupt_set_isr_ex(KoraHalInterruptId id, KoraHalInterruptPriority priority, KoraHalInterruptISR isr,
                                   void* context);
// Priority Normal once the kernel runs, KamiSama before.
void kora_hal_interrupt_set_isr(KoraHalInterruptId id, KoraHalInterruptISR isr, void* context);
// The device interrupt (IRQn) an id is bound to, or -1 (the GPU2D ids).
int32_t kora_hal_interrupt_get_irq(KoraHalInterruptId id);
// Context-switch exception and FPU interrupt at the lowest level, fault exceptions enabled.
void kora_hal_interrupt_init(void);

// "NMI", "HardFault", … for the core exceptions and the chip's names for device interrupts;
// null for numbers without a name (the report then prints the number).
const char* kora_hal_interrupt_get_name(uint32_t exception_number);

// The entry point of every claimable interrupt and of the non-maskable interrupt (the vector
// table points there).
extern "C" void kora_hal_interrupt_entry(void);
extern "C" void NMI_Handler(void);
