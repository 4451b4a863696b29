// The board's pin map.
#pragma once

#include "kora_hal/kora_hal_gpio.h"

#define KORA_PIN(port, n) GpioPin{port, uint16_t(1u << (n))}

inline const GpioPin gpio_back_display_vcc_en = KORA_PIN(GPIOA, 0);
inline const GpioPin gpio_front_display_scan_latch = KORA_PIN(GPIOA, 1);
inline const GpioPin gpio_usart2_tx = KORA_PIN(GPIOA, 2);                // co-processor UART
inline const GpioPin gpio_usart2_rx = KORA_PIN(GPIOA, 3);
inline const GpioPin gpio_917_rst = KORA_PIN(GPIOA, 4);                  // co-processor reset
inline const GpioPin gpio_back_display_spi_sclk = KORA_PIN(GPIOA, 5);
inline const GpioPin gpio_back_display_cs = KORA_PIN(GPIOA, 6);
inline const GpioPin gpio_back_display_spi_sdin = KORA_PIN(GPIOA, 7);
inline const GpioPin gpio_i2s_sck = KORA_PIN(GPIOA, 8);                  // audio interface to the amplifier
inline const GpioPin gpio_i2s_fs = KORA_PIN(GPIOA, 9);
inline const GpioPin gpio_i2s_sd = KORA_PIN(GPIOA, 10);
inline const GpioPin gpio_usb_dm = KORA_PIN(GPIOA, 11);
inline const GpioPin gpio_usb_dp = KORA_PIN(GPIOA, 12);
inline const GpioPin gpio_ucpd_cc1 = KORA_PIN(GPIOA, 15);                // USB-C CC lines
inline const GpioPin gpio_ucpd_cc2 = KORA_PIN(GPIOB, 15);
inline const GpioPin gpio_front_display_le_ospi_d1 = KORA_PIN(GPIOB, 0);
inline const GpioPin gpio_front_display_sdi_ospi_d0 = KORA_PIN(GPIOB, 1);
inline const GpioPin gpio_front_display_dclk_ospi_clk = KORA_PIN(GPIOB, 10);
inline const GpioPin gpio_front_display_gclk = KORA_PIN(GPIOB, 2);
inline const GpioPin gpio_front_display_power_en = KORA_PIN(GPIOB, 12);
inline const GpioPin gpio_front_display_scan_clk = KORA_PIN(GPIOB, 13);
inline const GpioPin gpio_front_display_scan_sdi = KORA_PIN(GPIOC, 1);
inline const GpioPin gpio_usart1_rts = KORA_PIN(GPIOB, 3);
inline const GpioPin gpio_usart1_cts = KORA_PIN(GPIOB, 4);
inline const GpioPin gpio_usart1_tx = KORA_PIN(GPIOB, 6);
inline const GpioPin gpio_usart1_rx = KORA_PIN(GPIOB, 7);
inline const GpioPin gpio_i2c_scl = KORA_PIN(GPIOB, 8);                  // I2C bus 1 (charger)
inline const GpioPin gpio_i2c_sda = KORA_PIN(GPIOB, 9);
inline const GpioPin gpio_bq25798_irq = KORA_PIN(GPIOC, 0);              // charger interrupt
inline const GpioPin gpio_log_usart_rx = KORA_PIN(GPIOC, 2);             // log UART (USART6)
inline const GpioPin gpio_log_usart_tx = KORA_PIN(GPIOC, 3);
inline const GpioPin gpio_back_display_dc = KORA_PIN(GPIOC, 4);
inline const GpioPin gpio_back_display_fr = KORA_PIN(GPIOC, 5);
inline const GpioPin gpio_917_swo = KORA_PIN(GPIOC, 7);                  // co-processor boot select
inline const GpioPin gpio_audio_en = KORA_PIN(GPIOC, 7);                 // the same pin: amplifier enable
inline const GpioPin gpio_sd_card_d0 = KORA_PIN(GPIOC, 8);
inline const GpioPin gpio_sd_card_d1 = KORA_PIN(GPIOC, 9);
inline const GpioPin gpio_sd_card_d2 = KORA_PIN(GPIOC, 10);
inline const GpioPin gpio_sd_card_d3 = KORA_PIN(GPIOC, 11);
inline const GpioPin gpio_sd_card_ck = KORA_PIN(GPIOC, 12);
inline const GpioPin gpio_sd_card_cmd = KORA_PIN(GPIOD, 2);

// Early bring-up of the board's pins: port clocks on, the pin-line interrupts enabled.
void kora_hal_resources_init_early(void);
