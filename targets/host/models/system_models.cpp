#include "models/system_models.h"

#include "stm32u5/stm32u5xx.h"

namespace sim {

uint32_t RegisterFileModel::read(uint32_t address, unsigned size) {
    const uint32_t offset = address - base_;
    const uint32_t shift = (offset & 3u) * 8;
    const uint32_t value = words_[offset / 4] >> shift;
    return size >= 4 ? value : value & ((1u << (size * 8)) - 1u);
}

void RegisterFileModel::write(uint32_t address, unsigned size, uint32_t value) {
    const uint32_t offset = address - base_;
    if (!writable(offset & ~3u)) return;
    if (size >= 4) {
        words_[offset / 4] = value;
        return;
    }
    const uint32_t shift = (offset & 3u) * 8;
    const uint32_t mask = ((1u << (size * 8)) - 1u) << shift;
    words_[offset / 4] = (words_[offset / 4] & ~mask) | ((value << shift) & mask);
}

RccModel::RccModel() : RegisterFileModel(RCC_BASE, 0x400) {}
bool RccModel::pwr_clock_enabled() const { return (word(0x94) & RCC_AHB3ENR_PWREN) != 0; }

PwrModel::PwrModel(const RccModel& rcc) : RegisterFileModel(PWR_BASE, 0x400), rcc_(rcc) {}
bool PwrModel::backup_writable() const { return (word(0x28) & PWR_DBPR_DBP) != 0; }

BackupSramModel::BackupSramModel(const PwrModel& pwr) : pwr_(pwr) {}

uint32_t BackupSramModel::read(uint32_t address, unsigned size) {
    const uint32_t offset = address - BKPSRAM_BASE;
    uint32_t value = 0;
    for (unsigned i = 0; i < size && offset + i < bytes_.size(); ++i) value |= uint32_t(bytes_[offset + i]) << (8 * i);
    return value;
}

void BackupSramModel::write(uint32_t address, unsigned size, uint32_t value) {
    if (!pwr_.backup_writable()) return;  // write-protected backup domain
    const uint32_t offset = address - BKPSRAM_BASE;
    for (unsigned i = 0; i < size && offset + i < bytes_.size(); ++i) bytes_[offset + i] = uint8_t(value >> (8 * i));
}

DbgmcuModel::DbgmcuModel() : RegisterFileModel(DBGMCU_BASE, 0x100) {}

SystemModels::SystemModels(Simulation& sim) : pwr(rcc), backup_sram(pwr) {
    sim.map(rcc.base(), rcc.size(), &rcc);
    sim.map(pwr.base(), pwr.size(), &pwr);
    sim.map(BKPSRAM_BASE, BKPSRAM_SIZE, &backup_sram);
    sim.map(dbgmcu.base(), dbgmcu.size(), &dbgmcu);
}

}  // namespace sim
