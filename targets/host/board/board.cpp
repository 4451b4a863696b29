#include "board/board.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/card_package.h"
#include "fatfs/folder_fs.h"
#include "kora/core/check.h"
#include "kora/torvane.h"
#include "kora_hal/kora_hal_nvm.h"
#include "stm32u5/core_cm33.h"
#include "stm32u5/stm32u5xx.h"

namespace sim {

Board::Board()
    : pwr(rcc),
      backup_sram(pwr),
      rtc(*this, pwr),
      flash(*this),
      gpio(*this),
      exti(EXTI_BASE, 0x400),
      card_fs(std::make_unique<FolderFileSystem>(sd_card)) {
    map(rcc.base(), rcc.size(), &rcc);
    map(pwr.base(), pwr.size(), &pwr);
    map(BKPSRAM_BASE, BKPSRAM_SIZE, &backup_sram);
    map(dbgmcu.base(), dbgmcu.size(), &dbgmcu);
    map(RTC_BASE, 0x400, &rtc);
    map(TAMP_BASE, 0x400, &rtc);
    map(FLASH_R_BASE, 0x400, &flash);
    map(FLASHSIZE_BASE, 2, &flash);
    map(FLASH_BASE, FLASH_MAX_SIZE, &flash);
    map(GPIOA_BASE, GpioModel::kPorts * GpioModel::kPortStride, &gpio);
    map(EXTI_BASE, 0x400, &exti);
}

Board::~Board() = default;

Board& Board::current() {
    auto* board = dynamic_cast<Board*>(Simulation::current());
    if (board == nullptr) {
        std::fprintf(stderr, "sim: the board layer was called without a board running\n");
        std::abort();
    }
    return *board;
}

void Board::on_reset() {
    log_uart.text.clear();
    card_fs->reset();
}

void Board::preset_boot_record(uint8_t boot_mode, uint32_t flags) {
    uint8_t* record = backup_sram.bytes();
    std::memset(record, 0, sizeof(NvmData));
    const uint32_t words[3] = {kora_hal_nvm_magic, kora_hal_nvm_version, flags};
    std::memcpy(record, words, sizeof words);  // little-endian, as on the device
    record[12] = boot_mode;
}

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

// ---- faults ----------------------------------------------------------------------------------

namespace {

constexpr BoardFault kFaults[] = {
    {"no-pointer", "the update pointer file is missing", true,
     [](Board&, const std::filesystem::path& card, std::string*) {
         std::error_code ec;
         std::filesystem::remove(card / "ext" / ".sys_update.txt", ec);
         return true;
     }},
    {"dfu-crc", "one byte of the package's DfuSe file is changed", true,
     [](Board&, const std::filesystem::path& card, std::string* error) {
         if (corrupt_package_firmware(card)) return true;
         *error = "the card holds no package with a DfuSe file";
         return false;
     }},
    {"card-write-error", "card writes fail once 64 KiB more have been written", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.sd_card.fail_writes_after(64 * 1024);
         return true;
     }},
    {"flash-compare", "one flash byte does not take its programmed value", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.flash.set_weak_byte(100);
         return true;
     }},
    {"flash-busy", "the flash controller never finishes an operation", false,
     [](Board& board, const std::filesystem::path&, std::string*) {
         board.flash.set_stuck_busy(true);
         return true;
     }},
};

}  // namespace

std::span<const BoardFault> board_faults() { return kFaults; }

const BoardFault* board_fault(std::string_view name) {
    for (const BoardFault& fault : kFaults) {
        if (name == fault.name) return &fault;
    }
    return nullptr;
}

}  // namespace sim
