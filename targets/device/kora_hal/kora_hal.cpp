#include "kora_hal/kora_hal.h"

#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_clock.h"
#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_dma.h"
#include "kora_hal/kora_hal_flash.h"
#include "kora_hal/kora_hal_i2c.h"
#include "kora_hal/kora_hal_interrupt.h"
#include "kora_hal/kora_hal_mpu.h"
#include "kora_hal/kora_hal_nvm.h"
#include "kora_hal/kora_hal_os.h"
#include "kora_hal/kora_hal_random.h"
#include "kora_hal/kora_hal_resources_pins.h"
#include "kora_hal/kora_hal_rtc.h"
#include "kora_hal/kora_hal_sai.h"
#include "kora_hal/kora_hal_sdmmc.h"
#include "kora_hal/kora_hal_serial_control.h"
#include "kora_hal/kora_hal_spi.h"
#include "kora_hal/kora_hal_usb.h"

void kora_hal_init_early(void) {
    kora_hal_cortex_init_early();
    kora_hal_clock_init_early();
    kora_hal_bus_init_early();
    kora_hal_dma_init_early();
    kora_hal_resources_init_early();
    kora_hal_os_init();
    kora_hal_spi_config_init_early();
    kora_hal_i2c_init_early();
    kora_hal_rtc_init_early();
    kora_hal_nvm_init_early();
}

void kora_hal_init(void) {
    kora_hal_mpu_init();
    kora_hal_clock_init();
    kora_hal_nvm_init();
    kora_hal_sdmmc_init();
    kora_hal_random_init();
    kora_hal_serial_control_init();
    kora_hal_rtc_init();
    kora_hal_interrupt_init();
    kora_hal_flash_init();
    kora_hal_spi_config_init();
    kora_hal_i2c_init();
    kora_hal_usb_init();
    kora_hal_sai_init();
}
