// The chip database (STM32U5A5ZJ.json and registers/<kind>_<version>.json), read once per
// process: each peripheral's address, register block and RCC enable and reset bits, and each
// register's fields with their bit positions. The models take field positions and the bits that
// are no field (reserved) from here rather than from hand-written tables, so a model answers to
// the chip, not to the driver's header.
//
// The database sits outside the repository (../shared/reference/stm32u5 beside the source tree,
// the path the build gives); TORVANE_CHIP_DIR in the environment points elsewhere. Without it a
// board cannot be built: the process stops with a message saying where it looked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ChipField {
    std::string name;      // array fields expanded: MODER0..15, PLL1ON..PLL3ON
    uint32_t mask = 0;     // the field's bits in its register (split fields: all their pieces)
    unsigned offset = 0;   // lowest bit
};

struct ChipRegister {
    std::string name;  // arrays and sub-blocks expanded: CCR1, CH3.CR
    uint32_t offset = 0;
    // 'R' read-only, 'W' write-only, 0 read-write (the database's register access).
    char access = 0;
    // Registers without a fieldset are one field of 32 bits named after the register.
    std::vector<ChipField> fields;
    uint32_t defined = 0;  // the union of the fields' bits; the rest is reserved
    const ChipField* field(std::string_view name) const;
};

struct ChipBlock {
    std::vector<ChipRegister> registers;  // by offset; views sharing an offset are merged
    const ChipRegister* at(uint32_t offset) const;
    const ChipRegister* named(std::string_view name) const;
};

// An RCC bit: the register (offset from the RCC base) and its bit.
struct RccBit {
    std::string reg;
    std::string field;
    uint32_t offset = 0;
    unsigned bit = 0;
};

struct ChipPeripheral {
    std::string name;
    uint32_t address = 0;
    std::string kind;  // "usart_v4"
    const ChipBlock* block = nullptr;
    std::optional<RccBit> enable;  // rcc.enable
    std::optional<RccBit> reset;   // rcc.reset
};

// Every peripheral of the chip (by address).
const std::vector<ChipPeripheral>& chip_peripherals();
// The peripheral of that name; the process stops when the database has none (a board model
// naming a peripheral the chip lacks is a bug of the board).
const ChipPeripheral& chip_peripheral(std::string_view name);
// The peripheral whose block starts at `address` (the process stops when none does).
const ChipPeripheral& chip_peripheral_at(uint32_t address);

}  // namespace sim
