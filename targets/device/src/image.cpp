// The image's entry, from reset to running services: runtime init, early board bring-up, the
// Init thread, the scheduler. The device's start-up code calls it once the C runtime is set up;
// the simulated board calls it at every simulated reset.
#include "kora/core/check.h"
#include "kora/core/thread.h"
#include "kora/kora.h"
#include "kora/torvane.h"
#include "kora_hal/kora_hal.h"
#include "kora_hal/kora_hal_serial_control.h"

namespace {

int32_t init_task(void*) {
    kora_hal_init();
    kora_hal_serial_control_set_logging_config(KoraHalSerialIdUsart6, 230400);
    torvane_init();
    kora_background();
}

}  // namespace

int torvane_main(void) {
    kora_init();
    kora_hal_init_early();
    KoraThread* init = kora_thread_alloc_ex("Init", 4096, init_task, nullptr);
    kora_thread_set_priority(init, KoraThreadPriorityInit);
    kora_thread_start(init);
    kora_run();
    kora_crash("Kernel is Dead");
}
