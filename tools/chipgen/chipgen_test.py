#!/usr/bin/env python3
"""What the register generator refuses: data or a config that would give wrong definitions.

Each case starts from a small chip database that generates cleanly (one UART-like block, one
peripheral, one pin) and breaks one thing; the generator must stop with the reason and write
no header. The real database with the project's config must generate.

    python3 tools/chipgen/chipgen_test.py CHIP_DIR
"""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "chipgen.py")
CHIP_DIR = None  # the real database, from the command line

CHIP = {
    "name": "TESTCHIP",
    "memory": [[
        {"name": "BANK_1", "kind": "flash", "address": 0x08000000, "size": 0x10000, "settings": {"erase_size": 0x2000}},
        {"name": "SRAM", "kind": "ram", "address": 0x20000000, "size": 0x8000},
    ]],
    "cores": [{
        "name": "cm33",
        "peripherals": [{
            "name": "UART9", "address": 0x40001000, "registers": {"kind": "uart", "version": "v1", "block": "UART"},
            "pins": [{"pin": "PA1", "signal": "TX", "af": 7}, {"pin": "PA2", "signal": "WAKE"}],
            "dma_channels": [{"signal": "TX", "dma": "GPDMA1", "request": 5}],
        }],
        "interrupts": [{"name": "UART9", "number": 3}],
    }],
}

REGISTERS = {
    "block/UART": {"items": [
        {"name": "CR", "byte_offset": 0, "fieldset": "CR"},
        {"name": "SR", "byte_offset": 4, "fieldset": "SR"},
        {"name": "DR", "byte_offset": 12},
    ]},
    "fieldset/CR": {"fields": [
        {"name": "EN", "bit_offset": 0, "bit_size": 1},
        {"name": "MODE", "bit_offset": 1, "bit_size": 2, "enum": "MODE"},
        {"name": "DIV", "bit_offset": [{"start": 4, "end": 6}, {"start": 20, "end": 20}], "bit_size": 4},
    ]},
    "fieldset/SR": {"fields": [
        {"name": "LINE", "bit_offset": 0, "bit_size": 1, "array": {"len": 8, "stride": 1}},
    ]},
    "enum/MODE": {"bit_size": 2, "variants": [{"name": "Off", "value": 0}, {"name": "On", "value": 1}, {"name": "Fast", "value": 2}]},
}

CONFIG = """chip TESTCHIP
block uart_v1 UART UART_TypeDef UART_
peripheral UART9
pin PA1 UART9 TX
"""


def run(chip, registers, config):
    """Generates from the given data; returns (exit status, stderr, header text or None)."""
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "db", "registers"))
        with open(os.path.join(work, "db", "TESTCHIP.json"), "w") as f:
            json.dump(chip, f)
        for name, content in registers.items():
            with open(os.path.join(work, "db", "registers", name + ".json"), "w") as f:
                json.dump(content, f)
        with open(os.path.join(work, "chip.cfg"), "w") as f:
            f.write(config)
        out = os.path.join(work, "out", "chip.h")
        result = subprocess.run(
            [sys.executable, GENERATOR, "--chip-dir", os.path.join(work, "db"), "--config", os.path.join(work, "chip.cfg"),
             "--out", out, "--memory-out", os.path.join(work, "out", "chip_memory.h")],
            capture_output=True, text=True)
        header = None
        if os.path.exists(out):
            with open(out) as f:
                header = f.read()
        return result.returncode, result.stderr, header


def edited(edit):
    chip, regs = copy.deepcopy(CHIP), copy.deepcopy({"uart_v1": REGISTERS})
    config = edit(chip, regs["uart_v1"]) or CONFIG
    return chip, regs, config


class Refusals(unittest.TestCase):
    def test_the_fixture_generates(self):
        status, err, header = run(CHIP, {"uart_v1": REGISTERS}, CONFIG)
        self.assertEqual(status, 0, err)
        self.assertIsNotNone(header)

    def test_faults_are_refused_with_their_reason(self):
        def field(regs, fieldset, name):
            return next(f for f in regs["fieldset/" + fieldset]["fields"] if f["name"] == name)

        cases = [
            ("a config block the database lacks",
             lambda chip, regs: CONFIG.replace("block uart_v1 UART", "block uart_v1 USART"), "block USART: not in uart_v1"),
            ("a config register file the database lacks",
             lambda chip, regs: CONFIG.replace("block uart_v1", "block uart_v9"), "register file uart_v9: not in the database"),
            ("a config peripheral the chip lacks",
             lambda chip, regs: CONFIG.replace("peripheral UART9", "peripheral UART9 UART10"), "peripheral UART10: not a peripheral"),
            ("a peripheral whose block is not configured",
             lambda chip, regs: chip["cores"][0]["peripherals"][0]["registers"].update(block="LPUART") or
             regs.update({"block/LPUART": regs["block/UART"]}), "its block LPUART of uart_v1 is not in the config"),
            ("a field overlapping another",
             lambda chip, regs: field(regs, "CR", "MODE").update(bit_offset=0), "CR.MODE overlaps CR.EN at bit 0"),
            ("a split field overlapping another",
             lambda chip, regs: field(regs, "CR", "DIV")["bit_offset"][1].update(start=1, end=1), "overlaps CR.MODE at bit 1"),
            ("an array element overlapping another field",
             lambda chip, regs: regs["fieldset/SR"]["fields"].append({"name": "ERR", "bit_offset": 7, "bit_size": 1}),
             "SR.ERR overlaps SR.LINE at bit 7"),
            ("a field beyond its register",
             lambda chip, regs: field(regs, "CR", "EN").update(bit_offset=31, bit_size=2), "CR.EN leaves the 32-bit register"),
            ("a value wider than its field",
             lambda chip, regs: regs["enum/MODE"]["variants"].append({"name": "Turbo", "value": 4}),
             "MODE value Turbo = 4 does not fit field CR.MODE (2 bits)"),
            ("a field naming an enumeration the file lacks",
             lambda chip, regs: regs.pop("enum/MODE") and None, "names enumeration MODE, which the file lacks"),
            ("registers that partly overlap",
             lambda chip, regs: regs["block/UART"]["items"][1].update(byte_offset=2), "UART.SR at 0x2 overlaps CR"),
            ("a pin signal the chip does not route there",
             lambda chip, regs: CONFIG + "pin PA3 UART9 TX\n", "pin PA3: UART9 has no signal TX there"),
            ("an additional function taken for an alternate one",
             lambda chip, regs: CONFIG + "pin PA2 UART9 WAKE\n", "is an additional function there"),
            ("one constant name with two meanings",
             lambda chip, regs: regs.update({"block/UART2": {"items": [{"name": "CR", "byte_offset": 0, "fieldset": "CR2"}]},
                                             "fieldset/CR2": {"fields": [{"name": "EN", "bit_offset": 3, "bit_size": 1}]}})
             or CONFIG + "block uart_v1 UART2 UART2_TypeDef UART_\n", "UART_CR_EN: two meanings"),
            ("a sub-block larger than its array stride",
             lambda chip, regs: regs.update({"block/CH": {"items": [{"name": "A", "byte_offset": 0}, {"name": "B", "byte_offset": 8}]}})
             or regs["block/UART"]["items"].append({"name": "CH", "byte_offset": 16, "block": "CH", "array": {"len": 2, "stride": 8}})
             or CONFIG + "block uart_v1 CH UART_CH_TypeDef UART_CH_\n", "does not fit its array stride"),
        ]
        for what, edit, reason in cases:
            with self.subTest(what):
                status, err, header = run(*edited(edit))
                self.assertEqual(status, 1, f"accepted: {what}")
                self.assertIn(reason, err)
                self.assertIsNone(header, "a refused generation leaves no header behind")

    def test_two_names_for_the_same_bits_are_aliases(self):
        # The database merges parts: one bit named for either (RCC's USB_OTG_FSRST / HSRST).
        def alias(chip, regs):
            regs["fieldset/CR"]["fields"].append({"name": "ON", "bit_offset": 0, "bit_size": 1})
        status, err, header = run(*edited(alias))
        self.assertEqual(status, 0, err)
        self.assertIn("UART_CR_ON = 1u << 0", header)


class RealDatabase(unittest.TestCase):
    def test_the_projects_config_generates_from_the_chip_database(self):
        with tempfile.TemporaryDirectory() as work:
            result = subprocess.run(
                [sys.executable, GENERATOR, "--chip-dir", CHIP_DIR, "--config", os.path.join(HERE, "stm32u5.cfg"),
                 "--out", os.path.join(work, "chip.h"), "--memory-out", os.path.join(work, "chip_memory.h")],
                capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    CHIP_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "..", "shared", "reference", "stm32u5")
    unittest.main()
