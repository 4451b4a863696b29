/*
 * Builds a minimal 32-bit Arm ELF file in memory and runs elf_image_parse on it. One test expects
 * the untouched file to parse into its segment and symbol; the other spoils one property per case
 * and expects a refusal with the matching text.
 */
#include "sim/elf_image.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// The RAM runs from 0x20000000 up to, but not including, 0x20010000.
constexpr uint32_t kRam = 0x20000000, kRamSize = 0x10000;

// A small executable as the device build makes one: a header, one loadable segment of code and
// data at the start of RAM, a symbol table with one function.
struct TinyElf {
    Elf32_Ehdr header{};
    Elf32_Phdr segment{};
    Elf32_Shdr sections[3]{};  // null, .symtab, .strtab
    Elf32_Sym symbols[2]{};
    // The explicit length keeps the zero bytes: one in front, so that name offset 0 is the empty
    // name, then 13 characters and their terminator, 15 in all.
    std::string names = std::string("\0Reset_Handler\0", 15);
    std::string payload = std::string(64, '\x5A');

    TinyElf() {
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS32;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_EXEC;
        header.e_machine = EM_ARM;
        header.e_version = EV_CURRENT;
        header.e_entry = kRam + 9;
        header.e_ehsize = sizeof(Elf32_Ehdr);
        header.e_phentsize = sizeof(Elf32_Phdr);
        header.e_phnum = 1;
        header.e_shentsize = sizeof(Elf32_Shdr);
        header.e_shnum = 3;
        segment.p_type = PT_LOAD;
        segment.p_vaddr = segment.p_paddr = kRam;
        segment.p_filesz = uint32_t(payload.size());
        // With 64 bytes from the file, 192 are left to be zero.
        segment.p_memsz = 256;  // the rest is statics, zero
        sections[1].sh_type = SHT_SYMTAB;
        sections[1].sh_entsize = sizeof(Elf32_Sym);
        // The index of .strtab in `sections`, where the parser looks for the names.
        sections[1].sh_link = 2;
        sections[2].sh_type = SHT_STRTAB;
        symbols[1].st_name = 1;
        // Odd for the Thumb bit: the function starts at kRam + 8 and its 12 bytes end just before
        // kRam + 20.
        symbols[1].st_value = kRam + 9;
        symbols[1].st_size = 12;
        symbols[1].st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
        // The parser asks only that this is not SHN_UNDEF; it does not look the section up.
        symbols[1].st_shndx = 1;
    }

    // Stores the offsets it works out in the object itself, so the names and payload must have
    // their final length before the first call.
    std::string bytes() {
        // Layout: header, program header, payload, symbols, names, section headers.
        header.e_phoff = sizeof(Elf32_Ehdr);
        segment.p_offset = header.e_phoff + sizeof(Elf32_Phdr);
        const uint32_t symbols_at = segment.p_offset + uint32_t(payload.size());
        // Zero means that no case has set the field. A value put there on purpose stays, although
        // the table is still written at its usual place.
        if (sections[1].sh_offset == 0) sections[1].sh_offset = symbols_at;
        if (sections[1].sh_size == 0) sections[1].sh_size = sizeof symbols;
        const uint32_t names_at = symbols_at + sizeof symbols;
        if (sections[2].sh_offset == 0) sections[2].sh_offset = names_at;
        if (sections[2].sh_size == 0) sections[2].sh_size = uint32_t(names.size());
        // Comes to 52 + 32 + 64 + 32 + 15 = 195, not a multiple of 4, so the parser has to cope
        // with unaligned section headers.
        if (header.e_shoff == 0) header.e_shoff = names_at + uint32_t(names.size());
        std::string out;
        auto put = [&out](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
        // The order of these writes must match the offsets above.
        put(&header, sizeof header);
        put(&segment, sizeof segment);
        out += payload;
        put(symbols, sizeof symbols);
        out += names;
        put(sections, sizeof sections);
        return out;
    }
};

TEST(ElfImage, ReadsTheSegmentsAtTheirAddressesAndTheSymbols) {
    TinyElf elf;
    sim::ElfImage image;
    std::string error;
    ASSERT_TRUE(sim::elf_image_parse(elf.bytes(), "tiny.elf", kRam, kRamSize, image, &error)) << error;
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].address, kRam);
    EXPECT_EQ(image.segments[0].memory_size, 256u);
    // Only the file's 64 bytes are held, not the 256 the segment takes in memory.
    EXPECT_EQ(image.segments[0].bytes, std::vector<uint8_t>(64, 0x5A));
    const sim::ElfSymbol* reset = image.symbol("Reset_Handler");
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(reset->address, kRam + 8) << "a function's address without the Thumb bit";
    // The function's last byte, and below it the first address past its end.
    EXPECT_EQ(image.symbol_at(kRam + 19), reset);
    EXPECT_EQ(image.symbol_at(kRam + 20), nullptr);
}

// Every field a hostile file can set to send the loader outside the file or the device RAM.
TEST(ElfImage, RefusesWhatWouldLoadOutsideTheFileOrTheRam) {
    // `what` labels a failure, `spoil` changes the good file before it is built, and `error` is a
    // fragment the message must contain.
    struct Case {
        const char* what;
        std::function<void(TinyElf&)> spoil;
        const char* error;
    };
    // A case must get past the checks that come before its own, so some fields move together:
    // p_vaddr with p_paddr, or the segment would be refused for running elsewhere, and p_memsz
    // with p_filesz, or it would hold more file than memory. The wrapping segment ends at
    // 0xFFFFFF00 + 256, exactly 2^32, which is 0 in 32 bits. The unterminated name works because
    // .strtab takes its size from `names`, so the table ends on the last letter.
    const Case cases[] = {
        {"not ELF", [](TinyElf& e) { e.header.e_ident[0] = 0; }, "not an ELF file"},
        {"64-bit", [](TinyElf& e) { e.header.e_ident[EI_CLASS] = ELFCLASS64; }, "not a 32-bit little-endian"},
        {"big-endian", [](TinyElf& e) { e.header.e_ident[EI_DATA] = ELFDATA2MSB; }, "not a 32-bit little-endian"},
        {"another machine", [](TinyElf& e) { e.header.e_machine = EM_X86_64; }, "not an Arm executable"},
        {"an object file", [](TinyElf& e) { e.header.e_type = ET_REL; }, "not an executable"},
        {"program headers past the end", [](TinyElf& e) { e.header.e_phnum = 4000; }, "program headers lie past the end"},
        {"segment bytes past the end", [](TinyElf& e) { e.segment.p_filesz = e.segment.p_memsz = 0xFFFFFFF0u; }, "past the end of the file"},
        {"more file than memory", [](TinyElf& e) { e.segment.p_memsz = 8; }, "more bytes in the file than in memory"},
        {"below the RAM", [](TinyElf& e) { e.segment.p_paddr = e.segment.p_vaddr = kRam - 4; }, "outside the device RAM"},
        {"past the RAM", [](TinyElf& e) { e.segment.p_memsz = kRamSize + 4; }, "outside the device RAM"},
        {"wrapping around", [](TinyElf& e) { e.segment.p_paddr = e.segment.p_vaddr = 0xFFFFFF00u; }, "outside the device RAM"},
        {"runs elsewhere", [](TinyElf& e) { e.segment.p_vaddr = kRam + 0x100; }, "elsewhere than it loads"},
        {"nothing to load", [](TinyElf& e) { e.segment.p_type = PT_NOTE; }, "nothing to load"},
        {"symbols past the end", [](TinyElf& e) { e.sections[1].sh_size = 0x7FFFFFFF; }, "symbol table outside the file"},
        {"names past the end", [](TinyElf& e) { e.sections[2].sh_offset = 0x7FFFFFF0; }, "symbol names lie outside"},
        {"unterminated name", [](TinyElf& e) { e.names = std::string("\0Reset", 6); }, "runs past its table"},
        {"names in no section", [](TinyElf& e) { e.sections[1].sh_link = 9; }, "without its names"},
    };
    for (const Case& c : cases) {
        // A new file for each case, so that the changes do not add up.
        TinyElf elf;
        c.spoil(elf);
        sim::ElfImage image;
        std::string error;
        EXPECT_FALSE(sim::elf_image_parse(elf.bytes(), "bad.elf", kRam, kRamSize, image, &error)) << c.what;
        // Shows that the intended check refused the file, not an earlier one.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        // Searching back from position 0 matches only at the very start.
        EXPECT_EQ(error.rfind("bad.elf: ", 0), 0u) << c.what << ": the error names the file";
    }
}

}  // namespace
