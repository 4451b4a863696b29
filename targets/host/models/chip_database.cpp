#include "models/chip_database.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#ifndef TORVANE_CHIP_DIR
#error "the build names the chip database's folder (TORVANE_CHIP_DIR)"
#endif

namespace sim {

const ChipField* ChipRegister::field(std::string_view wanted) const {
    for (const ChipField& f : fields) {
        if (f.name == wanted) return &f;
    }
    return nullptr;
}

const ChipRegister* ChipBlock::at(uint32_t offset) const {
    auto it = std::lower_bound(registers.begin(), registers.end(), offset,
                               [](const ChipRegister& r, uint32_t o) { return r.offset < o; });
    return it != registers.end() && it->offset == offset ? &*it : nullptr;
}

const ChipRegister* ChipBlock::named(std::string_view wanted) const {
    for (const ChipRegister& r : registers) {
        if (r.name == wanted) return &r;
    }
    return nullptr;
}

namespace {

[[noreturn]] void database_fault(const std::string& what) {
    std::fprintf(stderr, "sim: chip database: %s\n", what.c_str());
    std::abort();
}

std::string chip_dir() {
    const char* env = std::getenv("TORVANE_CHIP_DIR");
    return env != nullptr && *env != '\0' ? env : TORVANE_CHIP_DIR;
}

// A parsed JSON file, freed with its owner.
struct Json {
    cJSON* root = nullptr;
    explicit Json(const std::string& path) {
        std::ifstream in(path);
        if (!in) database_fault("cannot read " + path + " (TORVANE_CHIP_DIR names another folder)");
        std::stringstream text;
        text << in.rdbuf();
        // Firmware runs point cJSON at the device heap; the database is read on the host's.
        cJSON_InitHooks(nullptr);
        root = cJSON_Parse(text.str().c_str());
        if (root == nullptr) database_fault(path + " is not JSON");
    }
    ~Json() { cJSON_Delete(root); }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
};

const cJSON* item(const cJSON* object, const char* key) { return cJSON_GetObjectItemCaseSensitive(object, key); }
std::string text(const cJSON* object, const char* key) {
    const cJSON* v = item(object, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}
int number(const cJSON* object, const char* key, int otherwise = 0) {
    const cJSON* v = item(object, key);
    return cJSON_IsNumber(v) ? v->valueint : otherwise;
}

// The offsets of an array's elements (len/stride or explicit offsets), or {0} for no array.
std::vector<uint32_t> element_offsets(const cJSON* array) {
    if (array == nullptr) return {0};
    std::vector<uint32_t> out;
    if (const cJSON* offsets = item(array, "offsets")) {
        const cJSON* o = nullptr;
        cJSON_ArrayForEach(o, offsets) out.push_back(uint32_t(o->valueint));
        return out;
    }
    for (int i = 0; i < number(array, "len", 1); ++i) out.push_back(uint32_t(i * number(array, "stride")));
    return out;
}

// An array field's element name as the reference manual writes it: PLL1ON for the first PLLON,
// MODER0 for the first MODER.
std::string field_element_name(const std::string& name, size_t index, size_t count) {
    if (count == 1) return name;
    if (name.rfind("PLL", 0) == 0) return "PLL" + std::to_string(index + 1) + name.substr(3);
    return name + std::to_string(index);
}

// A register array's element: CCR1 for the first CCR, CCMR1_Output for the first CCMR_Output.
std::string register_element_name(const std::string& name, size_t index, bool array) {
    if (!array) return name;
    const size_t cut = name.find('_');
    const std::string number = std::to_string(index + 1);
    return cut == std::string::npos ? name + number : name.substr(0, cut) + number + name.substr(cut);
}

class BlockFile {
public:
    explicit BlockFile(const std::string& kind) : json_(chip_dir() + "/registers/" + kind + ".json"), kind_(kind) {}

    std::vector<ChipField> fieldset(const std::string& name) const {
        const cJSON* fs = item(json_.root, ("fieldset/" + name).c_str());
        if (fs == nullptr) database_fault(kind_ + " has no fieldset " + name);
        std::vector<ChipField> out;
        const std::string base = text(fs, "extends");
        if (!base.empty()) out = fieldset(base);
        const cJSON* f = nullptr;
        cJSON_ArrayForEach(f, item(fs, "fields")) {
            const int size = number(f, "bit_size");
            const cJSON* where = item(f, "bit_offset");
            // A field in pieces: its pieces' bits, lowest first, as one mask.
            uint32_t mask = 0;
            unsigned low = 0;
            if (cJSON_IsArray(where)) {
                low = 32;
                const cJSON* piece = nullptr;
                cJSON_ArrayForEach(piece, where) {
                    const unsigned start = unsigned(number(piece, "start")), end = unsigned(number(piece, "end"));
                    for (unsigned b = start; b <= end && b < 32; ++b) mask |= 1u << b;
                    low = std::min(low, start);
                }
            } else {
                low = unsigned(where->valueint);
                mask = uint32_t(((uint64_t(1) << size) - 1) << low);
            }
            const std::vector<uint32_t> steps = element_offsets(item(f, "array"));
            for (size_t i = 0; i < steps.size(); ++i) {
                out.push_back({field_element_name(text(f, "name"), i, steps.size()), mask << steps[i], low + steps[i]});
            }
        }
        return out;
    }

    // Adds the block's registers (and its base blocks' and sub-blocks') at `base`.
    void add_block(const std::string& name, uint32_t base, const std::string& prefix, std::vector<ChipRegister>& out) const {
        const cJSON* block = item(json_.root, ("block/" + name).c_str());
        if (block == nullptr) database_fault(kind_ + " has no block " + name);
        const std::string extends = text(block, "extends");
        if (!extends.empty()) add_block(extends, base, prefix, out);
        const cJSON* it = nullptr;
        cJSON_ArrayForEach(it, item(block, "items")) {
            const cJSON* array = item(it, "array");
            const std::vector<uint32_t> steps = element_offsets(array);
            const uint32_t offset = base + uint32_t(number(it, "byte_offset"));
            const std::string sub = text(it, "block");
            for (size_t i = 0; i < steps.size(); ++i) {
                if (!sub.empty()) {
                    // Channels and the like: CH0.CR .. CH15.CR, numbered from 0 as the manual does.
                    const std::string element = text(it, "name") + (array ? std::to_string(i) : "") + ".";
                    add_block(sub, offset + steps[i], prefix + element, out);
                    continue;
                }
                ChipRegister r;
                r.name = prefix + register_element_name(text(it, "name"), i, array != nullptr);
                r.offset = offset + steps[i];
                const std::string access = text(it, "access");
                r.access = access == "Read" ? 'R' : access == "Write" ? 'W' : 0;
                const std::string fs = text(it, "fieldset");
                if (fs.empty()) {
                    r.fields.push_back({register_element_name(text(it, "name"), i, array != nullptr), 0xFFFFFFFFu, 0});
                } else {
                    r.fields = fieldset(fs);
                }
                out.push_back(std::move(r));
            }
        }
    }

private:
    Json json_;
    std::string kind_;
};

// Views of one offset (CCMR1_Input and CCMR1_Output, CCR1 and CCR1_DITHER) become one register
// whose fields are both views' fields: a bit is reserved only when no view names it.
std::vector<ChipRegister> merge_views(std::vector<ChipRegister> registers) {
    std::stable_sort(registers.begin(), registers.end(),
                     [](const ChipRegister& a, const ChipRegister& b) { return a.offset < b.offset; });
    std::vector<ChipRegister> out;
    for (ChipRegister& r : registers) {
        if (!out.empty() && out.back().offset == r.offset) {
            ChipRegister& into = out.back();
            if (into.name == r.name) {
                into.fields = std::move(r.fields);  // a derived block's own view wins
            } else {
                for (ChipField& f : r.fields) {
                    if (into.field(f.name) == nullptr) into.fields.push_back(std::move(f));
                }
            }
            if (into.access != r.access) into.access = 0;
            continue;
        }
        out.push_back(std::move(r));
    }
    for (ChipRegister& r : out) {
        r.defined = 0;
        for (const ChipField& f : r.fields) r.defined |= f.mask;
    }
    return out;
}

struct Database {
    std::vector<ChipPeripheral> peripherals;
    std::map<std::string, std::unique_ptr<ChipBlock>> blocks;  // by "kind_version/block"
};

std::optional<RccBit> rcc_bit(const cJSON* where, const ChipBlock& rcc) {
    if (!cJSON_IsObject(where)) return std::nullopt;
    RccBit bit{text(where, "register"), text(where, "field"), 0, 0};
    const ChipRegister* reg = rcc.named(bit.reg);
    const ChipField* field = reg != nullptr ? reg->field(bit.field) : nullptr;
    if (field == nullptr) database_fault("RCC has no " + bit.reg + "." + bit.field);
    bit.offset = reg->offset;
    bit.bit = field->offset;
    return bit;
}

const Database& database() {
    static const Database db = [] {
        Database d;
        const Json chip(chip_dir() + "/STM32U5A5ZJ.json");
        const cJSON* core = cJSON_GetArrayItem(item(chip.root, "cores"), 0);
        std::map<std::string, std::unique_ptr<BlockFile>> files;
        auto block_of = [&](const std::string& kind, const std::string& name) -> const ChipBlock* {
            const std::string key = kind + "/" + name;
            auto& slot = d.blocks[key];
            if (!slot) {
                auto& file = files[kind];
                if (!file) file = std::make_unique<BlockFile>(kind);
                std::vector<ChipRegister> regs;
                file->add_block(name, 0, "", regs);
                slot = std::make_unique<ChipBlock>(ChipBlock{merge_views(std::move(regs))});
            }
            return slot.get();
        };
        const ChipBlock* rcc = block_of("rcc_u5", "RCC");
        const cJSON* p = nullptr;
        cJSON_ArrayForEach(p, item(core, "peripherals")) {
            const cJSON* regs = item(p, "registers");
            if (regs == nullptr) continue;
            ChipPeripheral out;
            out.name = text(p, "name");
            out.address = uint32_t(item(p, "address")->valuedouble);
            out.kind = text(regs, "kind") + "_" + text(regs, "version");
            out.block = block_of(out.kind, text(regs, "block"));
            const cJSON* r = item(p, "rcc");
            out.enable = rcc_bit(item(r, "enable"), *rcc);
            out.reset = rcc_bit(item(r, "reset"), *rcc);
            d.peripherals.push_back(std::move(out));
        }
        std::sort(d.peripherals.begin(), d.peripherals.end(),
                  [](const ChipPeripheral& a, const ChipPeripheral& b) { return a.address < b.address; });
        return d;
    }();
    return db;
}

}  // namespace

const std::vector<ChipPeripheral>& chip_peripherals() { return database().peripherals; }

const ChipPeripheral& chip_peripheral(std::string_view name) {
    for (const ChipPeripheral& p : database().peripherals) {
        if (p.name == name) return p;
    }
    database_fault("no peripheral " + std::string(name));
}

const ChipPeripheral& chip_peripheral_at(uint32_t address) {
    for (const ChipPeripheral& p : database().peripherals) {
        if (p.address == address) return p;
    }
    char text[40];
    std::snprintf(text, sizeof text, "no peripheral at 0x%08X", address);
    database_fault(text);
}

}  // namespace sim
