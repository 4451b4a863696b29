#include "models/register_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/simulation.h"

namespace sim {

RegisterTable::RegisterTable(std::string_view peripheral) : chip_(&chip_peripheral(peripheral)) { index(); }

void RegisterTable::index() {
    auto by_offset = [](const auto& a, const auto& b) { return a.offset < b.offset; };
    std::stable_sort(rules_.begin(), rules_.end(), by_offset);
    std::stable_sort(hooks_.begin(), hooks_.end(), by_offset);
    if (entries_.empty()) {
        uint32_t words = 0;
        for (const ChipRegister& r : chip_->block->registers) words = std::max(words, r.offset / 4 + 1);
        entries_.resize(words);
        for (const ChipRegister& r : chip_->block->registers) {
            if (r.offset % 4 == 0) entries_[r.offset / 4] = {&r, r.defined};
        }
    }
    for (Entry& e : entries_) e = {e.reg, e.defined};
    for (uint32_t i = 0; i < rules_.size(); ++i) {
        Entry& e = entries_[rules_[i].offset / 4];
        if (e.rules_end == 0) e.rules_begin = i;
        e.rules_end = i + 1;
        if (rules_[i].kind == Rule::Locked) e.locked |= rules_[i].mask;
        if (rules_[i].kind == Rule::Values) e.valued |= rules_[i].mask;
    }
    for (uint32_t i = 0; i < hooks_.size(); ++i) {
        Entry& e = entries_[hooks_[i].offset / 4];
        if (e.hooks_end == 0) e.hooks_begin = i;
        e.hooks_end = i + 1;
    }
}

const ChipRegister& RegisterTable::reg(std::string_view name) const {
    const ChipRegister* r = chip_->block->named(name);
    if (r == nullptr) {
        std::fprintf(stderr, "sim: %s has no register %.*s in the chip database\n", chip_->name.c_str(), int(name.size()),
                     name.data());
        std::abort();
    }
    return *r;
}

uint32_t RegisterTable::mask(std::string_view reg_name, std::string_view field) const {
    const ChipField* f = reg(reg_name).field(field);
    if (f == nullptr) {
        std::fprintf(stderr, "sim: %s %.*s has no field %.*s in the chip database\n", chip_->name.c_str(),
                     int(reg_name.size()), reg_name.data(), int(field.size()), field.data());
        std::abort();
    }
    return f->mask;
}

uint32_t RegisterTable::field_value(std::string_view reg_name, std::string_view field, uint32_t word) const {
    const uint32_t m = mask(reg_name, field);
    // Split fields (TIM SMCR.SMS, TS): the pieces are one number, lowest piece first.
    uint32_t value = 0;
    unsigned out = 0;
    for (unsigned bit = 0; bit < 32; ++bit) {
        if ((m >> bit) & 1u) value |= ((word >> bit) & 1u) << out++;
    }
    return value;
}

void RegisterTable::add(std::string_view reg_name, std::initializer_list<std::string_view> fields, Rule::Kind kind,
                        std::function<bool(uint32_t)> condition, std::string text) {
    Rule rule{reg(reg_name).offset, 0, "", kind, std::move(condition), std::move(text)};
    for (std::string_view f : fields) {
        rule.mask |= mask(reg_name, f);
        rule.fields += (rule.fields.empty() ? "" : ", ") + std::string(f);
    }
    rules_.push_back(std::move(rule));
    index();
}

void RegisterTable::read_only(std::string_view r, std::initializer_list<std::string_view> fields) {
    if (fields.size() != 0) {
        add(r, fields, Rule::ReadOnly, nullptr, "");
        return;
    }
    for (const ChipField& f : reg(r).fields) add(r, {f.name}, Rule::ReadOnly, nullptr, "");
}

void RegisterTable::write_one_to_clear(std::string_view r, std::initializer_list<std::string_view> fields) {
    add(r, fields, Rule::WriteOneToClear, nullptr, "");
}

void RegisterTable::lock(std::string_view r, std::initializer_list<std::string_view> fields,
                         std::function<bool(uint32_t)> locked, std::string rule) {
    // One rule per field, so that a refusal names the field that changed.
    for (std::string_view f : fields) add(r, {f}, Rule::Locked, locked, rule);
    if (fields.size() == 0) {
        for (const ChipField& f : reg(r).fields) add(r, {f.name}, Rule::Locked, locked, rule);
    }
}

void RegisterTable::values(std::string_view r, std::string_view field, std::function<bool(uint32_t, uint32_t)> modelled,
                           std::function<std::string(uint32_t)> describe) {
    add(r, {field}, Rule::Values, nullptr, "");
    // The rule just added is the last of its register's.
    Rule& rule = rules_[entry(reg(r).offset)->rules_end - 1];
    rule.modelled = std::move(modelled);
    rule.describe = std::move(describe);
}

void RegisterTable::values(std::string_view r, std::string_view field, std::function<bool(uint32_t, uint32_t)> modelled,
                           std::string rule) {
    values(r, field, std::move(modelled), [rule = std::move(rule)](uint32_t) { return ": " + rule; });
}

void RegisterTable::on_write(std::string_view r, std::function<void(uint32_t, uint32_t)> hook) {
    hooks_.push_back({reg(r).offset, std::move(hook)});
    index();
}

std::string RegisterTable::register_name(uint32_t offset) const {
    if (const ChipRegister* r = chip_->block->at(offset)) return r->name;
    char text[24];
    std::snprintf(text, sizeof text, "offset 0x%X", offset);
    return text;
}

void RegisterTable::check_write(Simulation& sim, uint32_t offset, unsigned size, uint32_t value) const {
    const uint32_t word_offset = offset & ~3u;
    const unsigned shift = (offset & 3u) * 8;
    const uint32_t lanes = size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1u) << shift;
    const uint32_t written = (value << shift) & lanes;
    const Entry* e = entry(word_offset);
    const ChipRegister* r = e != nullptr ? e->reg : nullptr;
    const uint32_t defined = r != nullptr ? e->defined : 0;
    // Texts are made in fixed buffers: model_error() ends the run and abandons this frame.
    char text[320];
    if (written & ~defined) {
        unsigned bit = 0;
        while (!((written & ~defined) >> bit & 1u)) ++bit;
        if (r != nullptr) {
            std::snprintf(text, sizeof text,
                          "%s %s bit %u: a reserved bit written as 1 (no field of the chip's %s %s holds it; reserved bits "
                          "must be kept at 0)",
                          chip_->name.c_str(), r->name.c_str(), bit, chip_->kind.c_str(), r->name.c_str());
        } else {
            std::snprintf(text, sizeof text,
                          "%s offset 0x%X bit %u: written as 1 where the chip's %s block has no register (reserved)",
                          chip_->name.c_str(), word_offset, bit, chip_->kind.c_str());
        }
        sim.model_error(text);
        return;
    }
    if (r == nullptr || !((e->locked | e->valued) & lanes)) return;
    bool peeked = false;
    uint32_t before = 0;
    if (!(e->valued & lanes)) {
        // Lock rules alone: a write that changes none of their bits passes every one of them.
        if (peek_) before = peek_(word_offset);
        peeked = true;
        if (((((before & ~lanes) | written) ^ before) & e->locked) == 0) return;
    }
    for (uint32_t i = e->rules_begin; i < e->rules_end; ++i) {
        const Rule& rule = rules_[i];
        if (!(rule.mask & lanes)) continue;
        if (rule.kind == Rule::Locked) {
            if (!peeked && peek_) before = peek_(word_offset);
            peeked = true;
            const uint32_t after = (before & ~lanes) | written;
            if (((before ^ after) & rule.mask) == 0 || !rule.condition(after)) continue;
        } else if (rule.kind == Rule::Values) {
            uint32_t v = 0;
            unsigned out = 0;
            for (unsigned bit = 0; bit < 32; ++bit) {
                if ((rule.mask >> bit) & 1u) v |= ((written >> bit) & 1u) << out++;
            }
            if (rule.modelled(v, written)) continue;
            {
                const std::string why = rule.describe(v);  // gone before the run ends
                std::snprintf(text, sizeof text, "%s %s.%s%s", chip_->name.c_str(), r->name.c_str(), rule.fields.c_str(),
                              why.c_str());
            }
            sim.model_error(text);
            return;
        } else {
            continue;
        }
        std::snprintf(text, sizeof text, "%s %s.%s: %s", chip_->name.c_str(), r->name.c_str(), rule.fields.c_str(),
                      rule.text.c_str());
        sim.model_error(text);
        return;
    }
}

uint32_t RegisterTable::apply(uint32_t offset, uint32_t before, uint32_t value) const {
    const uint32_t word_offset = offset & ~3u;
    const Entry* e = entry(word_offset);
    if (e == nullptr || e->reg == nullptr) return 0;
    uint32_t after = value & e->defined;
    for (uint32_t i = e->rules_begin; i < e->rules_end; ++i) {
        const Rule& rule = rules_[i];
        if (rule.kind == Rule::ReadOnly) after = (after & ~rule.mask) | (before & rule.mask);
        if (rule.kind == Rule::WriteOneToClear) after = (after & ~rule.mask) | (before & ~value & rule.mask);
    }
    for (uint32_t i = e->hooks_begin; i < e->hooks_end; ++i) hooks_[i].action(before, after);
    return after;
}

}  // namespace sim
