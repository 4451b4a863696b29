// USB: the transceiver powered and the high-speed controller clocked; no USB function runs in
// this image.
#pragma once

void kora_hal_usb_init(void);
