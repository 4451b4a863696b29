// The front matrix's scan engine, all in hardware once started: TIM5 paces the 24 scan lines
// (its update starts a GCLK burst on TIM8 and moves the next line code by DMA into SPI2, whose
// shift register selects the line; channel 2 latches it), and its channel 1 tells the driver
// when a new frame may start. The line codes are 0x20 (no line) until the output is enabled.
#pragma once

#include <stdbool.h>

// Timers, SPI2, the self-linked DMA list; the output disabled.
void front_display_scan_init(void);
// Everything back to reset, pins to inputs.
void front_display_scan_deinit(void);
void front_display_scan_start(void);
// The line codes (enabled) or 0x20 for every line.
void front_display_scan_output_enable(bool enabled);
// Arms the frame synchronisation: at the end of the next scan frame TIM5's channel 1 interrupt
// calls front_display_driver_on_scan_sync().
void front_display_scan_data_sync_enable(void);

// Called by the scan engine from TIM5's channel-1 interrupt (defined by the driver).
void front_display_driver_on_scan_sync(void);
