// The board's pin map.
#pragma once

#include "kora_hal/kora_hal_gpio.h"

#define KORA_PIN(port, n) GpioPin{port, uint16_t(1u << (n))}

inline const GpioPin gpio_917_rst = KORA_PIN(GPIOA, 4);           // co-processor reset
inline const GpioPin gpio_917_swo = KORA_PIN(GPIOC, 7);           // co-processor boot select
inline const GpioPin gpio_audio_en = KORA_PIN(GPIOC, 7);          // the same pin: amplifier enable
inline const GpioPin gpio_usart2_tx = KORA_PIN(GPIOA, 2);
inline const GpioPin gpio_usart2_rx = KORA_PIN(GPIOA, 3);
inline const GpioPin gpio_log_usart_rx = KORA_PIN(GPIOC, 2);
inline const GpioPin gpio_log_usart_tx = KORA_PIN(GPIOC, 3);
inline const GpioPin gpio_bq25798_irq = KORA_PIN(GPIOC, 0);
inline const GpioPin gpio_i2c_scl = KORA_PIN(GPIOB, 8);
inline const GpioPin gpio_i2c_sda = KORA_PIN(GPIOB, 9);
