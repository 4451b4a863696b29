// A peripheral's register rules as data: for each register of the chip database's block, which
// of its bits are fields (the rest is reserved: written as 1 it is a model error, and it reads
// as 0), which fields are read-only or cleared by writing 1, which may not change while a
// condition holds (locked fields: "writable only while UE = 0"), which values the model
// implements, and behaviour hooked to a write of a field. The board checks every bus access of a
// peripheral against its table before the model sees it; a model that keeps its registers as
// plain words takes the value a write leaves from apply().
//
// Field positions come from the chip database (chip_database.h); the rules come from the
// reference manual (RM0456) and say so where they are declared.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "models/chip_database.h"

namespace sim {

class Simulation;

class RegisterTable {
public:
    // The peripheral as the chip database names it ("USART3", "GPDMA1", "RCC").
    explicit RegisterTable(std::string_view peripheral);

    const ChipPeripheral& chip() const { return *chip_; }
    const std::string& name() const { return chip_->name; }
    uint32_t base() const { return chip_->address; }
    // The register of that name (the process stops when the block has none: a rule naming a
    // register the chip lacks is a bug of the model).
    const ChipRegister& reg(std::string_view name) const;
    // The bits of `field` in `reg`, from the database.
    uint32_t mask(std::string_view reg, std::string_view field) const;
    uint32_t field_value(std::string_view reg, std::string_view field, uint32_t word) const;

    // ---- rules ----
    // Read-only bits (no fields: the whole register): a write leaves them as they are (the chip
    // ignores it; read-modify-write code carries them back harmlessly).
    void read_only(std::string_view reg, std::initializer_list<std::string_view> fields);
    // Cleared by writing 1, unchanged by writing 0.
    void write_one_to_clear(std::string_view reg, std::initializer_list<std::string_view> fields);
    // The fields (no fields: every field of the register) may not change while
    // `locked(value written)` holds: such a write is a model error with `rule` as its text.
    void lock(std::string_view reg, std::initializer_list<std::string_view> fields,
              std::function<bool(uint32_t value)> locked, std::string rule);
    // Only the values `modelled(field value, word written)` accepts may be written to the field;
    // `describe(field value)` says why another is refused, after the field's name (" = 5: ...").
    void values(std::string_view reg, std::string_view field, std::function<bool(uint32_t field, uint32_t word)> modelled,
                std::function<std::string(uint32_t field)> describe);
    void values(std::string_view reg, std::string_view field, std::function<bool(uint32_t field, uint32_t word)> modelled,
                std::string rule);
    // Behaviour hooked to a register: called by apply() with the word before and after a write.
    void on_write(std::string_view reg, std::function<void(uint32_t before, uint32_t after)> hook);
    // How the table reads a register's current value without side effects (for the lock rules).
    void set_peek(std::function<uint32_t(uint32_t offset)> peek) { peek_ = std::move(peek); }

    // ---- at the bus ----
    // A write of `size` bytes of `value` at `offset` from the base: model errors for reserved
    // bits written as 1 and for the rules above.
    void check_write(Simulation& sim, uint32_t offset, unsigned size, uint32_t value) const;
    // The word a register holds after `value` was written over `before` (read-only bits kept,
    // write-1-to-clear bits cleared, reserved bits 0), with the register's hooks called.
    uint32_t apply(uint32_t offset, uint32_t before, uint32_t value) const;
    // The register's name at `offset` ("offset 0x1C" where the block has none).
    std::string register_name(uint32_t offset) const;

private:
    struct Rule {
        uint32_t offset;
        uint32_t mask;
        std::string fields;
        enum Kind { ReadOnly, WriteOneToClear, Locked, Values } kind;
        std::function<bool(uint32_t)> condition;
        std::string text;
        std::function<bool(uint32_t, uint32_t)> modelled;
        std::function<std::string(uint32_t)> describe;
    };
    struct Hook {
        uint32_t offset;
        std::function<void(uint32_t, uint32_t)> action;
    };
    void add(std::string_view reg, std::initializer_list<std::string_view> fields, Rule::Kind kind,
             std::function<bool(uint32_t)> condition, std::string text);
    // Groups the rules and hooks by register (declaration order kept within one) and notes each
    // register's share, so that an access looks at its own register's rules alone.
    void index();
    // What a write to one register must be checked against, by word offset.
    struct Entry {
        const ChipRegister* reg = nullptr;
        uint32_t defined = 0;
        uint32_t locked = 0;  // bits of lock rules: a write changing none of them passes them all
        uint32_t valued = 0;  // bits of value rules: checked whatever the write changes
        uint32_t rules_begin = 0, rules_end = 0;  // into rules_
        uint32_t hooks_begin = 0, hooks_end = 0;  // into hooks_
    };
    const Entry* entry(uint32_t word_offset) const {
        return word_offset / 4 < entries_.size() ? &entries_[word_offset / 4] : nullptr;
    }

    const ChipPeripheral* chip_;
    std::vector<Rule> rules_;  // by register offset
    std::vector<Hook> hooks_;  // by register offset
    std::vector<Entry> entries_;
    std::function<uint32_t(uint32_t)> peek_;
};

}  // namespace sim
