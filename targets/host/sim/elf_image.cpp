/*
 * Turns the bytes of an ELF file into an ElfImage: the file header first, then the loadable
 * segments, then the symbols. A range is checked against the file before anything is read from it,
 * and the first failure writes the error and returns false straight up to the caller. The image is
 * filled as the parse goes, so after a refusal it can still hold what was accepted before the
 * failure.
 */
#include "sim/elf_image.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {
namespace {

// A refusal: the file's name and what is wrong with it.
bool refuse(std::string* error, std::string_view name, const std::string& what) {
    // A null `error` only drops the text; callers return this result directly.
    if (error != nullptr) *error = std::string(name) + ": " + what;
    return false;
}

// [offset, offset + size) lies in the file (in 64 bits: no field can wrap it around).
bool in_file(std::string_view bytes, uint64_t offset, uint64_t size) { return offset <= bytes.size() && size <= bytes.size() - offset; }

// Copies the value out because an offset in the file need not be aligned for T. The caller must
// already know that sizeof(T) bytes from `offset` lie in the file.
template <typename T>
T read_at(std::string_view bytes, uint64_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// At least eight digits, more when needed: the end of a range that reaches the top of the address
// space prints as 0x100000000.
std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// The symbol table, when the file has one (a stripped image has none: no names, nothing wrong).
bool read_symbols(std::string_view bytes, const Elf32_Ehdr& header, std::string_view name, ElfImage& image,
                  std::string* error) {
    if (header.e_shoff == 0 || header.e_shnum == 0) return true;
    if (header.e_shentsize != sizeof(Elf32_Shdr)) return refuse(error, name, "section headers of an unknown size");
    if (!in_file(bytes, header.e_shoff, uint64_t(header.e_shnum) * sizeof(Elf32_Shdr))) {
        return refuse(error, name, "the section headers lie past the end of the file");
    }
    // Takes only an index below e_shnum, as the check above covers exactly that many headers;
    // sh_link is compared with e_shnum before it is used here for that reason.
    auto section = [&](unsigned i) { return read_at<Elf32_Shdr>(bytes, header.e_shoff + uint64_t(i) * sizeof(Elf32_Shdr)); };
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const Elf32_Shdr symtab = section(i);
        if (symtab.sh_type != SHT_SYMTAB) continue;
        if (symtab.sh_entsize != sizeof(Elf32_Sym) || !in_file(bytes, symtab.sh_offset, symtab.sh_size)) {
            return refuse(error, name, "a symbol table outside the file or of an unknown entry size");
        }
        if (symtab.sh_link >= header.e_shnum) return refuse(error, name, "a symbol table without its names");
        const Elf32_Shdr strtab = section(symtab.sh_link);
        if (strtab.sh_type != SHT_STRTAB || !in_file(bytes, strtab.sh_offset, strtab.sh_size)) {
            return refuse(error, name, "the symbol names lie outside the file");
        }
        const std::string_view names = bytes.substr(strtab.sh_offset, strtab.sh_size);
        // A tail shorter than one entry is left out: a table of 40 bytes gives two 16-byte
        // symbols.
        for (uint64_t at = symtab.sh_offset; at + sizeof(Elf32_Sym) <= uint64_t(symtab.sh_offset) + symtab.sh_size;
             at += sizeof(Elf32_Sym)) {
            const auto sym = read_at<Elf32_Sym>(bytes, at);
            const unsigned type = ELF32_ST_TYPE(sym.st_info);
            // Keeps only functions and objects the image defines. A name offset outside the table
            // drops the symbol without refusing the file, and it must be tested before substr,
            // which throws on a start past the end.
            if ((type != STT_FUNC && type != STT_OBJECT) || sym.st_shndx == SHN_UNDEF || sym.st_name >= names.size()) continue;
            const std::string_view rest = names.substr(sym.st_name);
            const size_t end = rest.find('\0');
            if (end == std::string_view::npos) return refuse(error, name, "a symbol name runs past its table");
            const bool function = type == STT_FUNC;
            // Bit 0 of a function's value marks Thumb code: 0x20000009 is stored as 0x20000008. An
            // object keeps its value, since a byte may well sit at an odd address.
            image.symbols.push_back({std::string(rest.substr(0, end)), function ? sym.st_value & ~1u : sym.st_value,
                                     sym.st_size, function});
        }
    }
    // symbol_at does a binary search and depends on this order. Symbols that share an address come
    // in no particular order.
    std::sort(image.symbols.begin(), image.symbols.end(),
              [](const ElfSymbol& a, const ElfSymbol& b) { return a.address < b.address; });
    return true;
}

}  // namespace

// Scans from the lowest address, so that one wins when several symbols share a name. The pointer
// is into `symbols` and holds only while that vector is unchanged.
const ElfSymbol* ElfImage::symbol(std::string_view name) const {
    for (const ElfSymbol& s : symbols) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// Finds the first symbol that starts past the address, then walks back from there.
const ElfSymbol* ElfImage::symbol_at(uint32_t address) const {
    auto after = std::upper_bound(symbols.begin(), symbols.end(), address,
                                  [](uint32_t a, const ElfSymbol& s) { return a < s.address; });
    while (after != symbols.begin()) {
        --after;
        // The subtraction cannot wrap, as each symbol reached here starts at or below the address.
        // A symbol of size 0 counts as one byte.
        if (address - after->address < std::max<uint32_t>(after->size, 1)) return &*after;
        // A sized symbol that ends before the address stops the walk. One of size 0 is stepped
        // over, so an address beyond a bare label inside a function still finds the function.
        if (after->size != 0) break;
    }
    return nullptr;
}

bool elf_image_parse(std::string_view bytes, std::string_view name, uint32_t ram_base, uint32_t ram_size,
                     ElfImage& image, std::string* error) {
    image = {};
    // The size comes first: the comparison and the header read below need those bytes to exist.
    if (bytes.size() < sizeof(Elf32_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        return refuse(error, name, "not an ELF file");
    }
    const auto header = read_at<Elf32_Ehdr>(bytes, 0);
    if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        return refuse(error, name, "not a 32-bit little-endian ELF file");
    }
    if (header.e_machine != EM_ARM) return refuse(error, name, "not an Arm executable (machine " + std::to_string(header.e_machine) + ")");
    if (header.e_type != ET_EXEC) return refuse(error, name, "not an executable (a relocatable or shared object?)");
    if (header.e_phentsize != sizeof(Elf32_Phdr) || header.e_phnum == 0) return refuse(error, name, "no program headers");
    if (!in_file(bytes, header.e_phoff, uint64_t(header.e_phnum) * sizeof(Elf32_Phdr))) {
        return refuse(error, name, "the program headers lie past the end of the file");
    }
    // In 64 bits, as RAM that ends at the top of the address space would give an end of 0 in 32.
    const uint64_t ram_end = uint64_t(ram_base) + ram_size;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        const auto ph = read_at<Elf32_Phdr>(bytes, header.e_phoff + uint64_t(i) * sizeof(Elf32_Phdr));
        // Skipped before its other fields are looked at, so nothing in a segment that takes no
        // memory can refuse the file.
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        const std::string segment = "segment " + std::to_string(i) + " at " + hex(ph.p_paddr);
        // With this settled, the RAM check on p_memsz below covers the bytes copied from the file
        // too.
        if (ph.p_filesz > ph.p_memsz) return refuse(error, name, segment + ": more bytes in the file than in memory");
        if (!in_file(bytes, ph.p_offset, ph.p_filesz)) return refuse(error, name, segment + ": its bytes lie past the end of the file");
        if (ph.p_vaddr != ph.p_paddr) {
            return refuse(error, name, segment + ": runs at " + hex(ph.p_vaddr) + ", elsewhere than it loads (the image runs where it is loaded)");
        }
        // In 32 bits, 0xFFFFFF00 plus 0x100 would come to 0 and pass as below the end.
        if (ph.p_paddr < ram_base || uint64_t(ph.p_paddr) + ph.p_memsz > ram_end) {
            return refuse(error, name, segment + " (" + std::to_string(ph.p_memsz) + " bytes): outside the device RAM " + hex(ram_base) + ".." + hex(ram_end));
        }
        // Two ranges overlap when each starts before the other ends; segments that only touch are
        // accepted. Comparing with those already taken covers each pair once.
        for (const ElfSegment& other : image.segments) {
            if (ph.p_paddr < uint64_t(other.address) + other.memory_size && other.address < uint64_t(ph.p_paddr) + ph.p_memsz) {
                return refuse(error, name, segment + ": overlaps the segment at " + hex(other.address));
            }
        }
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data()) + ph.p_offset;
        // A copy, so the image does not depend on `bytes` afterwards. The zero tail is not stored,
        // only implied by memory_size.
        image.segments.push_back({ph.p_paddr, ph.p_memsz, std::vector<uint8_t>(data, data + ph.p_filesz)});
    }
    // After a true return there is a first segment, which ImageCore::boot takes as the place of
    // the vector table.
    if (image.segments.empty()) return refuse(error, name, "nothing to load");
    // Kept as the header gives it, so unlike a function symbol's address it keeps its Thumb bit.
    image.entry = header.e_entry;
    return read_symbols(bytes, header, name, image, error);
}

bool elf_image_read(const std::filesystem::path& file, uint32_t ram_base, uint32_t ram_size, ElfImage& image,
                    std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return refuse(error, file.string(), "cannot be opened");
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return elf_image_parse(bytes, file.string(), ram_base, ram_size, image, error);
}

}  // namespace sim
