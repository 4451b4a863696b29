#!/usr/bin/env python3
"""Register definitions of the image's peripherals, generated from the chip database.

    chipgen.py --chip-dir DIR --config FILE --out HEADER --memory-out MEMORY_HEADER

DIR is the chip database (the chip file <chip>.json and registers/<kind>_<version>.json), FILE
names the chip, the register blocks, the peripherals and the pins the image uses (see
stm32u5.cfg). HEADER receives, for those: block structs of stm32u5::Reg32 at the database's byte
offsets (static_assert-checked), base addresses and block pointers, every field as a
stm32u5::Field (and CMSIS-style _Pos/_Msk words), the enumerations by the database's names,
interrupt numbers, GPDMA1 request lines and each pin's alternate-function number.
MEMORY_HEADER receives the flash and RAM layout as plain #define lines (the linker scripts read
it through stm32u5/memory_map.h).

Refuses (exit status 1, the reason on stderr) what would make wrong definitions: a config naming
a block, peripheral, pin function or enumeration the database lacks; fields of one register that
overlap or leave it; an enumeration wider than its field; registers that partly overlap; a
sub-block larger than its array stride; one constant name with two meanings.
"""

import argparse
import json
import os
import sys


class Refused(Exception):
    pass


CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
    "constexpr", "continue", "default", "delete", "do", "double", "else", "enum", "explicit", "export",
    "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private", "protected", "public",
    "register", "return", "short", "signed", "sizeof", "static", "struct", "switch", "template", "this",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual",
    "void", "volatile", "while", "xor", "NULL", "EOF", "DEBUG",
}


def ident(name):
    """A database name as a C++ identifier (variants may start with a digit: 2DBlock)."""
    out = "".join(c if c.isalnum() or c == "_" else "_" for c in name)
    if out[0].isdigit():
        out = "_" + out
    if out in CPP_KEYWORDS:
        out += "_"
    return out


# ---- the config ------------------------------------------------------------------------------

class Config:
    def __init__(self, path):
        self.chip = None
        self.blocks = []       # (file, block, type, prefix)
        self.peripherals = []  # (name, base stem)
        self.pins = []         # (pin, peripheral, signal)
        with open(path) as f:
            for number, line in enumerate(f, 1):
                words = line.split("#", 1)[0].split()
                if not words:
                    continue
                where = f"{path}:{number}"
                kind, args = words[0], words[1:]
                if kind == "chip" and len(args) == 1:
                    self.chip = args[0]
                elif kind == "block" and len(args) == 4:
                    self.blocks.append(tuple(args))
                elif kind == "peripheral" and args:
                    for a in args:
                        name, _, stem = a.partition("=")
                        self.peripherals.append((name, stem or name))
                elif kind == "pin" and len(args) == 3:
                    self.pins.append(tuple(args))
                else:
                    raise Refused(f"{where}: cannot read '{line.strip()}'")
        if self.chip is None:
            raise Refused(f"{path}: no 'chip' line")


# ---- the database ----------------------------------------------------------------------------

class Database:
    def __init__(self, chip_dir, chip):
        self.dir = chip_dir
        path = os.path.join(chip_dir, chip + ".json")
        try:
            with open(path) as f:
                self.chip = json.load(f)
        except OSError as e:
            raise Refused(f"chip file {path}: {e.strerror}")
        self.core = self.chip["cores"][0]
        self.files = {}

    def file(self, name):
        if name not in self.files:
            path = os.path.join(self.dir, "registers", name + ".json")
            try:
                with open(path) as f:
                    self.files[name] = json.load(f)
            except OSError:
                raise Refused(f"register file {name}: not in the database")
        return self.files[name]

    def peripheral(self, name):
        for p in self.core["peripherals"]:
            if p["name"] == name:
                return p
        raise Refused(f"peripheral {name}: not a peripheral of {self.chip['name']}")


def merged(regs, file, kind, name, member):
    """A block's registers or a fieldset's fields with those of what it extends (its own win by name)."""
    key = f"{kind}/{name}"
    if key not in regs:
        raise Refused(f"{kind} {name}: not in {file}")
    own = regs[key]
    items = {}
    if "extends" in own:
        for item in merged(regs, file, kind, own["extends"], member):
            items[item["name"]] = item
    for item in own[member]:
        items[item["name"]] = item
    return list(items.values())


def block_items(regs, file, name):
    return merged(regs, file, "block", name, "items")


def fieldset_fields(regs, file, name):
    return merged(regs, file, "fieldset", name, "fields")


def runs(field):
    """The field's runs of bits as (pos, width), low bits of the value first."""
    off = field["bit_offset"]
    if isinstance(off, list):
        return [(r["start"], r["end"] - r["start"] + 1) for r in off]
    return [(off, field["bit_size"])]


def element_runs(field):
    """Runs of every element of a field (arrays repeat it)."""
    base = runs(field)
    arr = field.get("array")
    if not arr:
        return [base]
    if "offsets" in arr:
        return [[(p + o, w) for p, w in base] for o in arr["offsets"]]
    return [[(p + i * arr["stride"], w) for p, w in base] for i in range(arr["len"])]


def item_offsets(item):
    arr = item.get("array")
    if not arr:
        return [item["byte_offset"]]
    if "offsets" in arr:
        return [item["byte_offset"] + o for o in arr["offsets"]]
    return [item["byte_offset"] + i * arr["stride"] for i in range(arr["len"])]


# ---- generation ------------------------------------------------------------------------------

class Generator:
    def __init__(self, db, config):
        self.db = db
        self.config = config
        self.out = []
        self.constants = {}   # name -> definition (one meaning per name)
        self.enums = {}       # (namespace, enum) -> definition
        self.block_types = {}  # (file, block) -> (type, prefix)
        self.emitted = set()
        self.sizes = {}
        for file, block, type_name, prefix in config.blocks:
            regs = db.file(file)
            if "block/" + block not in regs:
                raise Refused(f"block {block}: not in {file}")
            self.block_types[(file, block)] = (type_name, prefix)

    def constant(self, name, definition):
        old = self.constants.get(name)
        if old is not None:
            if old != definition:
                raise Refused(f"{name}: two meanings ({old.strip()} / {definition.strip()})")
            return
        self.constants[name] = definition
        self.out.append(definition)

    @staticmethod
    def namespace(file):
        return ident(file.split("_")[0])

    def enum_type(self, file, regs, enum_name, field_name, field_width):
        key = "enum/" + enum_name
        if key not in regs:
            raise Refused(f"{file}: field {field_name} names enumeration {enum_name}, which the file lacks")
        e = regs[key]
        for v in e["variants"]:
            if v["value"] >> field_width:
                raise Refused(f"{file}: enumeration {enum_name} value {v['name']} = {v['value']} "
                              f"does not fit field {field_name} ({field_width} bits)")
        ns = self.namespace(file)
        if (ns, enum_name) not in self.enums:
            lines = [f"namespace stm32u5::{ns} {{"]
            lines.append(f"enum class {ident(enum_name)} : uint32_t {{")
            seen = set()
            for v in e["variants"]:
                n = ident(v["name"])
                if n in seen:
                    raise Refused(f"{file}: enumeration {enum_name} names {n} twice")
                seen.add(n)
                lines.append(f"    {n} = {v['value']},")
            lines.append("};")
            lines.append(f"}}  // namespace stm32u5::{ns}")
            self.enums[(ns, enum_name)] = "\n".join(lines)
        return f"stm32u5::{ns}::{ident(enum_name)}"

    def fields(self, file, regs, reg_name, item, prefix):
        fs = item.get("fieldset")
        if not fs:
            return
        width = item.get("bit_size", 32)
        fields = fieldset_fields(regs, file, fs)
        # Two names for exactly the same bits are aliases (the database merges parts: OTG_FS /
        # OTG_HS); a field that covers part of another is a fault of the data.
        taken = {}  # bit -> (field name, its whole layout)
        for f in fields:
            layout = json.dumps([f["bit_offset"], f["bit_size"], f.get("array")])
            for element in element_runs(f):
                for pos, w in element:
                    if w <= 0 or pos < 0 or pos + w > width:
                        raise Refused(f"{file}: {reg_name}.{f['name']} leaves the {width}-bit register (bits {pos}..{pos + w - 1})")
                    for bit in range(pos, pos + w):
                        if bit in taken:
                            other, other_runs = taken[bit]
                            if other == f["name"]:
                                raise Refused(f"{file}: {reg_name}.{f['name']} overlaps itself at bit {bit}")
                            if other_runs != layout:
                                raise Refused(f"{file}: {reg_name}.{f['name']} overlaps {reg_name}.{other} at bit {bit}")
                        else:
                            taken[bit] = (f["name"], layout)
        for f in fields:
            name = f"{prefix}{reg_name}_{f['name']}"
            r = runs(f)
            if len(r) > 2:
                raise Refused(f"{file}: {reg_name}.{f['name']} has more than two runs of bits")
            total = sum(w for _, w in r)
            value_type = "uint32_t"
            if "enum" in f:
                value_type = self.enum_type(file, regs, f["enum"], f"{reg_name}.{f['name']}", total)
            parts = ", ".join(f"{p}, {w}" for p, w in r)
            arr = f.get("array")
            if arr:
                if "offsets" in arr:
                    raise Refused(f"{file}: {reg_name}.{f['name']}: fields at listed offsets are not supported")
                self.constant(name, f"inline constexpr stm32u5::FieldArray<{value_type}> {name}{{{{{parts}}}, "
                                    f"{arr['stride']}, {arr['len']}}};")
                continue
            if total == 1 and value_type == "uint32_t":
                self.constant(name, f"inline constexpr uint32_t {name} = 1u << {r[0][0]};")
            else:
                self.constant(name, f"inline constexpr stm32u5::Field<{value_type}> {name}{{{parts}}};")
            mask = 0
            for p, w in r:
                mask |= ((1 << w) - 1) << p
            if len(r) == 1:
                self.constant(name + "_Pos", f"inline constexpr uint32_t {name}_Pos = {r[0][0]};")
            self.constant(name + "_Msk", f"inline constexpr uint32_t {name}_Msk = 0x{mask:X}u;")

    def block(self, file, block):
        """Emits the block's struct (and its sub-blocks' first); returns its size in bytes."""
        if (file, block) not in self.block_types:
            raise Refused(f"block {block} of {file}: used but not in the config")
        type_name, prefix = self.block_types[(file, block)]
        regs = self.db.file(file)
        items = block_items(regs, file, block)
        # Sub-blocks first.
        sub_sizes = {}
        for item in items:
            if "block" in item:
                sub_sizes[item["block"]] = self.block(file, item["block"])
        if (file, block) in self.emitted:
            return self.sizes[(file, block)]

        # Members: registers at one offset are views of the same words (a union, as long as the
        # longest: TIM_ADV's CCR[4] and the CCR_DITHER[2] it inherits); a register array
        # whose elements interleave with other registers is unrolled into NAME_<index>.
        slots = {}  # offset -> list of (member declaration, size, name, item)
        for item in items:
            arr = item.get("array")
            if "block" in item:
                sub_type = self.block_types[(file, item["block"])][0]
                size = sub_sizes[item["block"]]
                if arr is None:
                    slots.setdefault(item["byte_offset"], []).append((f"{sub_type} {item['name']};", size, item["name"], item))
                    continue
                if "offsets" in arr or arr["stride"] < size:
                    raise Refused(f"{file}: {block}.{item['name']}: sub-block {item['block']} ({size} bytes) "
                                  f"does not fit its array stride")
                if arr["stride"] != size:
                    raise Refused(f"{file}: {block}.{item['name']}: stride {arr['stride']} is not the size of {item['block']} ({size})")
                slots.setdefault(item["byte_offset"], []).append(
                    (f"{sub_type} {item['name']}[{arr['len']}];", size * arr["len"], item["name"], item))
                continue
            width = item.get("bit_size", 32)
            if width not in (8, 16, 32):
                raise Refused(f"{file}: {block}.{item['name']}: {width}-bit register")
            if arr is None:
                # A narrow register is accessed as a word (the bus allows it), except where the
                # database gives one data register views of several access widths (SPI TXDR8 /
                # TXDR16 / TXDR32): there the width is what the access does.
                shared = [i for i in items if i is not item and i["byte_offset"] == item["byte_offset"] and "block" not in i]
                reg = f"Reg{width}" if shared else "Reg32"
                slots.setdefault(item["byte_offset"], []).append((f"stm32u5::{reg} {item['name']};", 4, item["name"], item))
            elif "offsets" not in arr and arr["stride"] == 4:
                slots.setdefault(item["byte_offset"], []).append(
                    (f"stm32u5::Reg32 {item['name']}[{arr['len']}];", 4 * arr["len"], item["name"], item))
            else:
                for i, off in enumerate(item_offsets(item)):
                    slots.setdefault(off, []).append((f"stm32u5::Reg32 {item['name']}_{i};", 4, f"{item['name']}_{i}", item))

        lines = [f"struct {type_name} {{"]
        asserts = []
        accessors = []
        at = 0
        last_name = None
        for off in sorted(slots):
            views = slots[off]
            if off < at:
                raise Refused(f"{file}: {block}.{views[0][2]} at 0x{off:X} overlaps {last_name} (ends at 0x{at:X})")
            if off > at:
                gap = off - at
                if gap % 4:
                    raise Refused(f"{file}: {block}: gap of {gap} bytes before {views[0][2]}")
                lines.append(f"    uint32_t RESERVED_{at:X}[{gap // 4}];")
            sizes = {v[1] for v in views}
            if len(views) == 1:
                lines.append(f"    {views[0][0]}")
            else:
                lines.append("    union {")
                for v in views:
                    lines.append(f"        {v[0]}")
                lines.append("    };")
            for v in views:
                asserts.append(f"static_assert(offsetof({type_name}, {v[2]}) == 0x{off:X});")
            at = off + max(sizes)
            last_name = views[0][2]
        lines.append("")
        # Accessors of unrolled arrays, by index.
        unrolled = {}
        for off in sorted(slots):
            for decl, size, name, item in slots[off]:
                if name != item["name"] and "block" not in item:
                    unrolled.setdefault(item["name"], []).append(name)
        for name, members in unrolled.items():
            table = ", ".join(f"&{type_name}::{m}" for m in members)
            accessors.append(f"    stm32u5::Reg32& {name}(unsigned i) {{\n"
                             f"        static constexpr stm32u5::Reg32 {type_name}::*kAt[] = {{{table}}};\n"
                             f"        return this->*kAt[i];\n    }}")
        if accessors:
            lines.extend(accessors)
        else:
            lines.pop()
        lines.append("};")
        self.out.append(f"// ---- {file} {block} " + "-" * max(4, 80 - len(file) - len(block)))
        self.out.append("\n".join(lines))
        self.out.extend(asserts)
        self.out.append(f"static_assert(sizeof({type_name}) == 0x{at:X});")

        # Fields of every register (views included).
        for item in items:
            if "block" not in item:
                self.fields(file, regs, item["name"], item, prefix)
        self.out.append("")
        self.emitted.add((file, block))
        self.sizes[(file, block)] = at
        return at

    def generate(self):
        db, config = self.db, self.config
        core = db.core
        for file, block, _, _ in config.blocks:
            self.block(file, block)

        self.out.append("// ---- peripherals " + "-" * 78)
        pointers = []
        for name, stem in config.peripherals:
            p = db.peripheral(name)
            r = p.get("registers")
            if r is None:
                raise Refused(f"peripheral {name}: the database gives it no register block")
            file = f"{r['kind']}_{r['version']}"
            if (file, r["block"]) not in self.block_types:
                raise Refused(f"peripheral {name}: its block {r['block']} of {file} is not in the config")
            type_name = self.block_types[(file, r["block"])][0]
            self.constant(f"{stem}_BASE", f"inline constexpr uint32_t {stem}_BASE = 0x{p['address']:08X}u;")
            pointers.append(f"#define {name} STM32U5_BLOCK({type_name}, {stem}_BASE)")
        self.out.extend(pointers)
        self.out.append("")

        self.out.append("// ---- interrupt numbers " + "-" * 72)
        highest = -1
        for i in core["interrupts"]:
            self.constant(i["name"] + "_IRQn", f"inline constexpr IRQn_Type {i['name']}_IRQn = IRQn_Type({i['number']});")
            highest = max(highest, i["number"])
        # The vector table is sized for the die (memory_map.h); every line the chip has fits it.
        self.out.append(f"static_assert(STM32U5_IRQ_COUNT > {highest}, \"the vector table holds every interrupt of the chip\");")
        self.out.append("")

        self.out.append("// ---- GPDMA1 request lines of the peripherals above " + "-" * 44)
        for name, _ in config.peripherals:
            p = db.peripheral(name)
            for d in p.get("dma_channels", []):
                if d.get("dma") != "GPDMA1" or "request" not in d:
                    continue
                signal = d["signal"]
                cname = f"GPDMA1_REQUEST_{name}" if signal == name else f"GPDMA1_REQUEST_{name}_{ident(signal)}"
                self.constant(cname, f"inline constexpr uint32_t {cname} = {d['request']};")
        self.out.append("")

        self.out.append("// ---- alternate functions of the pins the board routes " + "-" * 41)
        for pin, name, signal in config.pins:
            p = db.peripheral(name)
            found = [e for e in p.get("pins", []) if e["pin"] == pin and e["signal"] == signal]
            if not found:
                raise Refused(f"pin {pin}: {name} has no signal {signal} there")
            if "af" not in found[0]:
                raise Refused(f"pin {pin}: {name} {signal} is an additional function there, not an alternate function")
            cname = f"GPIO_AF_{pin}_{name}_{ident(signal)}"
            self.constant(cname, f"inline constexpr uint8_t {cname} = {found[0]['af']};")
        self.out.append("")

    def memory_text(self):
        """The memory map as preprocessor numbers (the linker scripts read them too)."""
        regions = {m["name"]: m for m in self.db.chip["memory"][0]}
        flash = [m for m in self.db.chip["memory"][0] if m["kind"] == "flash" and m["name"].startswith("BANK_")]
        if not flash:
            raise Refused("memory: the chip file names no flash bank")
        flash.sort(key=lambda m: m["address"])
        for a, b in zip(flash, flash[1:]):
            if a["address"] + a["size"] != b["address"] or a["settings"]["erase_size"] != b["settings"]["erase_size"]:
                raise Refused(f"memory: flash banks {a['name']} and {b['name']} are not one uniform run")
        if "SRAM" not in regions:
            raise Refused("memory: the chip file names no SRAM")
        # The RAM run from SRAM on, as far as the regions follow each other without a gap.
        ram = sorted((m for m in self.db.chip["memory"][0] if m["kind"] == "ram"), key=lambda m: m["address"])
        start = regions["SRAM"]["address"]
        end = start
        names = []
        for m in ram:
            if m["address"] == end:
                end += m["size"]
                names.append(m["name"])
        flash_size = sum(m["size"] for m in flash)
        lines = [
            f"/* Generated by tools/chipgen/chipgen.py from the {self.db.chip['name']} chip database. Do not edit. */",
            "#ifndef STM32U5_CHIP_MEMORY_H",
            "#define STM32U5_CHIP_MEMORY_H",
            f"/* Flash: {', '.join(m['name'] for m in flash)}, pages of {flash[0]['settings']['erase_size']} bytes. */",
            f"#define STM32U5_FLASH_BASE 0x{flash[0]['address']:08X}",
            f"#define STM32U5_FLASH_MAX_SIZE 0x{flash_size:08X}",
            f"#define STM32U5_FLASH_PAGE_SIZE 0x{flash[0]['settings']['erase_size']:X}",
            f"/* RAM: {', '.join(names)}, contiguous. */",
            f"#define STM32U5_SRAM_BASE 0x{start:08X}",
            f"#define STM32U5_SRAM_SIZE 0x{end - start:08X}",
            "#endif",
        ]
        return "\n".join(lines) + "\n"

    def text(self):
        head = [
            f"// Generated by tools/chipgen/chipgen.py from the {self.db.chip['name']} chip database. Do not edit.",
            "#pragma once",
            "",
            "#include <cstddef>",
            "#include <cstdint>",
            "",
            '#include "stm32u5/core_cm33.h"',
            '#include "stm32u5/field.h"',
            '#include "stm32u5/memory_map.h"',
            '#include "stm32u5/reg.h"',
            "",
        ]
        enums = [self.enums[k] for k in sorted(self.enums)]
        return "\n".join(head + enums + [""] + self.out) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--chip-dir", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--memory-out", required=True, help="the memory map header (plain #define lines)")
    args = parser.parse_args(argv)
    try:
        config = Config(args.config)
        db = Database(args.chip_dir, config.chip)
        gen = Generator(db, config)
        gen.generate()
        outputs = {args.out: gen.text(), args.memory_out: gen.memory_text()}
    except Refused as e:
        print(f"chipgen: {e}", file=sys.stderr)
        return 1
    for path, text in outputs.items():
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        old = None
        if os.path.exists(path):
            with open(path) as f:
                old = f.read()
        if old != text:  # an unchanged header keeps its time: nothing recompiles
            with open(path + ".tmp", "w") as f:
                f.write(text)
            os.replace(path + ".tmp", path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
