#include "kora_hal/kora_hal_interrupt.h"

namespace {
const char* const core_exception_names[16] = {
    nullptr,      nullptr,    "NMI",     "HardFault", "MemMgmt", "BusFault", "UsageFault", nullptr,
    nullptr,      nullptr,    nullptr,   "SVC",       "DebugMon", nullptr,   "PendSV",     "SysTick",
};
}  // namespace

const char* kora_hal_interrupt_get_name(uint32_t exception_number) {
    return exception_number < 16 ? core_exception_names[exception_number] : nullptr;
}
