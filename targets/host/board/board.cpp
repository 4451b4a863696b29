#include "board/board.h"

#include <cstring>

#include "kora/core/check.h"
#include "kora/torvane.h"
#include "kora_hal/kora_hal_nvm.h"
#include "models/system_models.h"
#include "sim/simulation.h"
#include "stm32u5/core_cm33.h"


namespace sim {

void board_install_fault_vectors(Simulation& simulation) {
    simulation.set_vector(16 + HardFault_IRQn, HardFault_Handler);
    simulation.set_vector(16 + MemoryManagement_IRQn, MemManage_Handler);
    simulation.set_vector(16 + BusFault_IRQn, BusFault_Handler);
    simulation.set_vector(16 + UsageFault_IRQn, UsageFault_Handler);
}

void board_boot_image() {
    board_install_fault_vectors(*Simulation::current());
    torvane_main();
}

void board_preset_boot_record(Simulation& simulation, uint8_t boot_mode, uint32_t flags) {
    uint8_t* record = simulation.system().backup_sram.bytes();
    std::memset(record, 0, sizeof(NvmData));
    const uint32_t words[3] = {kora_hal_nvm_magic, kora_hal_nvm_version, flags};
    std::memcpy(record, words, sizeof words);  // little-endian, as on the device
    record[12] = boot_mode;
}

}  // namespace sim
