// libFuzzer targets that run firmware parsers on the simulated device: each input is handed to
// the firmware inside one run (booted runtime, storage service and a card folder when asked), so
// the parsers see the device heap, the storage service and the kernel as on the device. A crash
// of the firmware, a run that does not end (time limit, livelock) or a sanitizer report is a
// finding: the process aborts and libFuzzer keeps the input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <filesystem>
#include <string>

namespace fuzz {

// The bytes of the current input, for the body that runs on the device.
const uint8_t* input();
size_t input_size();

// Runs `body` on the device with the runtime booted.
void on_device(const uint8_t* data, size_t size, void (*body)());
// The same with the storage service and a card folder whose file /ext/`name` holds the input
// (written before the input is handed over; the rest of the card as earlier inputs left it).
void on_device_with_card_file(const uint8_t* data, size_t size, const char* name, void (*body)());

}  // namespace fuzz
