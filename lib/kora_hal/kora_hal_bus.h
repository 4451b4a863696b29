// Peripheral clock switches. Every peripheral of the APB groups starts held in reset with its
// clock off, and exactly one owner enables it: enabling one that is already on crashes.
#pragma once

#include <stdint.h>

typedef enum : uint8_t {
    // AHB1
    KoraHalBusGPDMA1,
    KoraHalBusFLASH,
    KoraHalBusCRC,
    KoraHalBusDMA2D,
    KoraHalBusBKPSRAM,
    // AHB2
    KoraHalBusGPIOA,
    KoraHalBusGPIOB,
    KoraHalBusGPIOC,
    KoraHalBusGPIOD,
    KoraHalBusGPIOE,
    KoraHalBusGPIOF,
    KoraHalBusGPIOG,
    KoraHalBusGPIOH,
    KoraHalBusGPIOI,
    KoraHalBusOTG_HS,
    KoraHalBusOTGHSPHY,
    KoraHalBusRNG,
    KoraHalBusSDMMC1,
    // AHB3
    KoraHalBusPWR,
    KoraHalBusLPDMA1,
    // APB1
    KoraHalBusTIM2,
    KoraHalBusSPI2,
    KoraHalBusUSART2,
    KoraHalBusUSART3,
    KoraHalBusUART4,
    KoraHalBusUART5,
    KoraHalBusI2C1,
    KoraHalBusI2C2,
    KoraHalBusUSART6,
    KoraHalBusUCPD1,
    // APB2
    KoraHalBusTIM1,
    KoraHalBusSPI1,
    KoraHalBusUSART1,
    KoraHalBusSAI1,
    // APB3
    KoraHalBusSYSCFG,
    KoraHalBusLPUART1,
    KoraHalBusI2C3,
    KoraHalBusLPTIM1,
    KoraHalBusRTCAPB,
    // The front display's timers and chain feed
    KoraHalBusTIM5,
    KoraHalBusTIM8,
    KoraHalBusOCTOSPIM,
    KoraHalBusOCTOSPI1,
    KoraHalBusMax,
} KoraHalBus;

// Holds every APB peripheral in reset (those that have a reset bit) with its clock off.
void kora_hal_bus_init_early(void);
// Clock on and reset released, in a critical section. For an APB peripheral whose clock is
// already on or whose reset is not held (where it has a reset bit), crashes; a value of 100 or
// more crashes for every group.
void kora_hal_bus_enable(KoraHalBus bus);
// Clock off; APB peripherals go back into reset, ready for their next owner.
void kora_hal_bus_disable(KoraHalBus bus);
// Pulses the peripheral's reset; crashes for a block that has no reset bit (flash interface,
// backup SRAM, power controller, USB PHY, RTC APB interface).
void kora_hal_bus_reset(KoraHalBus bus);
bool kora_hal_bus_is_enabled(KoraHalBus bus);
