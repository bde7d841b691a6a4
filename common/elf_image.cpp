/*
 * Turns the bytes of a 32-bit Arm ELF executable into an ElfImage, or refuses them with an
 * ImageError. The parser runs its helpers in a fixed order: header, load segments, section table,
 * load addresses, range checks, symbols. They share one libelf handle that reads the caller's byte
 * buffer in place, so whatever the image keeps is copied out before the handle closes. An image
 * can also be made from raw flash bytes, with its symbols and sections borrowed from another
 * image. Lookups afterwards use only the copies, and those by address depend on the symbols being
 * sorted.
 */
#include "elf_image.h"

#include "input_file.h"

#include <cxxabi.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace speedlab {

namespace {

// As the deleter of ElfHandle, this ends the libelf descriptor on every way out of parse,
// including the many throws.
struct ElfCloser {
    void operator()(Elf *e) const { elf_end(e); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

// The depth count keeps "f<(int)3>(char)" whole up to its real parameter list, giving "f<(int)3>".
// For "main()::buffer" the head is "main" and the rest, "::buffer", goes through this function
// again, giving "main::buffer". Anything else after the list, such as a trailing const, is dropped
// with it.
std::string strip_parameters(const std::string &name)
{
    // Cut at the first '(' that is not inside a template argument list.
    int depth = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        else if (name[i] == '>') --depth;
        else if (name[i] == '(' && depth == 0) {
            std::string head = name.substr(0, i);
            // Function-local statics demangle as "main()::buffer".
            std::string::size_type close = name.find(')', i);
            if (close != std::string::npos && close + 1 < name.size() && name.compare(close + 1, 2, "::") == 0) {
                return head + strip_parameters(name.substr(close + 1));
            }
            return head;
        }
    }
    return name;
}

}  // namespace

std::string demangle_name(const std::string &mangled)
{
    int status = 0;
    // Given no buffer, __cxa_demangle allocates the result with malloc, so it must be released
    // with free and not delete.
    std::unique_ptr<char, void (*)(void *)> out(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                std::free);
    // A name that is not mangled, such as that of a C function, fails to demangle and is returned
    // unchanged.
    if (status != 0 || !out) return mangled;
    // Functions of internal linkage are named as the firmware's code names
    // them, without the anonymous namespace around them.
    std::string name = out.get();
    const std::string anonymous = "(anonymous namespace)::";
    // This must come before strip_parameters, which would take the parenthesis of "(anonymous
    // namespace)" for a parameter list: "(anonymous namespace)::tick()" would end as "::tick"
    // instead of "tick".
    for (std::string::size_type at; (at = name.find(anonymous)) != std::string::npos;) name.erase(at, anonymous.size());
    return strip_parameters(name);
}

std::string machine_name(unsigned e_machine)
{
    struct Machine {
        unsigned number;
        const char *name;
    };
    static constexpr Machine machines[] = {
        {EM_NONE, "no machine"},
        {EM_SPARC, "SPARC"},
        {EM_386, "x86 (i386)"},
        {EM_68K, "Motorola 68000"},
        {EM_MIPS, "MIPS"},
        {EM_PPC, "PowerPC"},
        {EM_PPC64, "PowerPC 64"},
        {EM_S390, "IBM S/390"},
        {EM_ARM, "32-bit Arm"},
        {EM_SH, "SuperH"},
        {EM_SPARCV9, "SPARC v9"},
        {EM_IA_64, "Itanium"},
        {EM_X86_64, "x86-64"},
        {EM_AVR, "AVR"},
        {EM_MSP430, "MSP430"},
        {EM_XTENSA, "Xtensa"},
        {EM_AARCH64, "64-bit Arm (AArch64)"},
        {EM_RISCV, "RISC-V"},
        {EM_LOONGARCH, "LoongArch"},
    };
    for (const Machine &m : machines) {
        if (m.number == e_machine) return m.name;
    }
    return "machine " + std::to_string(e_machine);
}

ElfImage ElfImage::load(const std::string &path, const MemoryMap &memory)
{
    std::string bytes;
    try {
        bytes = read_input_file(path, kImageFile);
    } catch (const InputFileError &e) {
        // Read failures become ImageError, so a caller of load has one exception type to catch for
        // an unreadable file and a bad image.
        throw ImageError(e.what());
    }
    return parse(path, std::vector<char>(bytes.begin(), bytes.end()), memory);
}

namespace {

std::string hex_text(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string bytes_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

bool inside(uint64_t address, uint64_t size, uint32_t base, uint32_t region_size)
{
    // The size is compared first so that region_size - size cannot wrap, and no end address is
    // computed that could overflow. With flash at 0 of 0x80000 bytes, 4 bytes at 0x7fffc fit,
    // since 0x7fffc <= 0x7fffc; 8 bytes there do not, since the limit drops to 0x7fff8.
    return address >= base && size <= region_size && address - base <= region_size - size;
}

std::string region_text(const char *name, uint32_t base, uint32_t size)
{
    return std::string(name) + " (" + std::to_string(size / 1024) + " KB at " + hex_text(base) + ")";
}

// Every allocated section must lie where the chip has memory: run addresses
// of writable ones in SRAM, of the others in flash or SRAM, and the bytes of
// any with contents stored in flash.
void check_sections(const std::string &path, const std::vector<Section> &sections, const std::vector<bool> &writable,
                    const MemoryMap &m)
{
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section &s = sections[i];
        // Sections that are not allocated or are empty take no chip memory, so their addresses are
        // not checked.
        if (!s.allocated || s.size == 0) continue;
        const std::string what =
            path + ": section " + s.name + " (" + bytes_text(s.size) + " at " + hex_text(s.address) + ")";
        const bool in_sram = inside(s.address, s.size, m.sram_base, m.sram_size);
        const bool in_flash = inside(s.address, s.size, m.flash_base, m.flash_size);
        if (writable[i] && !in_sram) {
            throw ImageError(what + " is writable but lies outside " + region_text("SRAM", m.sram_base, m.sram_size) +
                             "; the image is damaged or linked for another memory map");
        }
        if (!in_sram && !in_flash) {
            throw ImageError(what + " lies outside " + region_text("flash", m.flash_base, m.flash_size) + " and " +
                             region_text("SRAM", m.sram_base, m.sram_size) +
                             "; the image is damaged or linked for another memory map");
        }
        // This concerns sections stored in one place and run in another, such as initialised data
        // copied to SRAM at start-up. A .bss-like section has no stored bytes, so its load address
        // does not matter.
        if (s.has_bits && s.load_address != s.address && !inside(s.load_address, s.size, m.flash_base, m.flash_size)) {
            throw ImageError(what + " is stored at " + hex_text(s.load_address) + ", outside " +
                             region_text("flash", m.flash_base, m.flash_size) +
                             "; the image is damaged or linked for another memory map");
        }
    }
}

// libelf's view of the bytes, which must outlive it; refuses what is not an ELF file.
ElfHandle open_elf(const std::string &path, std::vector<char> &bytes)
{
    // libelf requires this version handshake before its other calls.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        throw ImageError("libelf is unusable: " + std::string(elf_errmsg(-1)));
    }
    ElfHandle elf(elf_memory(bytes.data(), bytes.size()));
    // elf_memory can also return a handle for an archive or for unrecognised data, so the kind is
    // tested as well as the pointer.
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
        throw ImageError(path + " is not an ELF file; give the .elf the firmware build produces");
    }
    return elf;
}

// The header of a linked 32-bit Arm executable, or the reason the file is not one.
GElf_Ehdr arm_executable_header(const std::string &path, Elf *elf)
{
    GElf_Ehdr ehdr;
    if (gelf_getehdr(elf, &ehdr) == nullptr) {
        throw ImageError(path + ": unreadable ELF header: " + elf_errmsg(-1));
    }
    if (ehdr.e_ident[EI_CLASS] != ELFCLASS32 || ehdr.e_machine != EM_ARM) {
        // AArch64 has its own machine number, which machine_name knows. A 64-bit class combined
        // with EM_ARM would be called "32-bit Arm" there, and the message would contradict itself.
        const std::string machine = ehdr.e_ident[EI_CLASS] == ELFCLASS64 && ehdr.e_machine == EM_ARM
                                        ? "64-bit Arm"
                                        : machine_name(ehdr.e_machine);
        throw ImageError(path + " is not a 32-bit Arm image (it is for " + machine +
                         "); build the firmware for the LPC4078");
    }
    if (ehdr.e_type != ET_EXEC) {
        throw ImageError(
            path +
            " is not a linked executable (an object file or a library?); give the .elf the firmware build produces");
    }
    return ehdr;
}

size_t program_header_count(const std::string &path, Elf *elf)
{
    size_t n_headers = 0;
    if (elf_getphdrnum(elf, &n_headers) != 0) {
        throw ImageError(path + ": unreadable program headers: " + elf_errmsg(-1));
    }
    return n_headers;
}

// The bytes of every load segment with contents, each of which must lie in flash.
std::vector<Segment> read_segments(const std::string &path, Elf *elf, size_t n_headers, const MemoryMap &memory)
{
    std::vector<Segment> segments;
    for (size_t i = 0; i < n_headers; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr) continue;
        // A load segment without file bytes, such as one that holds only .bss, has nothing to
        // store in flash.
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        size_t file_size = 0;
        char *raw = elf_rawfile(elf, &file_size);
        // Comparing by subtraction avoids a wrapping offset + size: in a file of 1000 bytes, a
        // segment at offset 900 may have at most 100. The offset test must come first, or the
        // subtraction itself could wrap.
        if (raw == nullptr || ph.p_offset > file_size || ph.p_filesz > file_size - ph.p_offset) {
            throw ImageError(path + ": a load segment lies outside the file (truncated image?)");
        }
        // The physical address is the one checked, because initialised data has a run address in
        // SRAM while its bytes are stored in flash.
        if (!inside(ph.p_paddr, ph.p_filesz, memory.flash_base, memory.flash_size)) {
            throw ImageError(path + ": a load segment of " + bytes_text(ph.p_filesz) + " at " + hex_text(ph.p_paddr) +
                             " lies outside " + region_text("flash", memory.flash_base, memory.flash_size) +
                             "; the image is damaged or linked for another memory map");
        }
        Segment seg;
        seg.load_address = static_cast<uint32_t>(ph.p_paddr);
        seg.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
        segments.push_back(std::move(seg));
    }
    if (segments.empty()) {
        throw ImageError(path + " has nothing to load");
    }
    return segments;
}

// The section headers, with what the checks and the symbols need beside them.
struct SectionTable {
    std::vector<Section> sections;
    std::vector<bool> writable;      // one per section
    // Positions here differ from those in sections: elf_nextscn starts at ELF index 1, so names[0]
    // stays empty while sections[0] is the first section read.
    std::vector<std::string> names;  // by section index, for the symbols
};

// A section kept in the file for its readers, not for the chip: not
// allocated, with bits, and no debug information or symbols.
bool is_note(const GElf_Shdr &sh, const std::string &name)
{
    // Symbol and string tables drop out by their type. Debug sections are PROGBITS too, so they
    // are recognised by name; rfind with position 0 is a prefix test.
    return (sh.sh_flags & SHF_ALLOC) == 0 && (sh.sh_type == SHT_PROGBITS || sh.sh_type == SHT_NOTE) &&
           name.rfind(".debug", 0) != 0;
}

// Its bytes, which must lie inside the file.
std::vector<uint8_t> note_contents(const std::string &path, Elf *elf, const GElf_Shdr &sh, const std::string &name)
{
    size_t file_size = 0;
    const char *raw = elf_rawfile(elf, &file_size);
    if (raw == nullptr || sh.sh_offset > file_size || sh.sh_size > file_size - sh.sh_offset) {
        throw ImageError(path + ": section " + name + " lies outside the file (truncated image?)");
    }
    // The braces select the constructor from two iterators, as pointers cannot be uint8_t
    // elements. The bytes are copied, so they outlast the libelf handle.
    return {raw + sh.sh_offset, raw + sh.sh_offset + sh.sh_size};
}

SectionTable read_sections(const std::string &path, Elf *elf)
{
    size_t shstrndx = 0;
    if (elf_getshdrstrndx(elf, &shstrndx) != 0) {
        throw ImageError(path + ": unreadable section names: " + elf_errmsg(-1));
    }
    SectionTable table;
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr) continue;
        const char *name = elf_strptr(elf, shstrndx, sh.sh_name);
        Section s;
        s.name = name ? name : "";
        s.address = static_cast<uint32_t>(sh.sh_addr);
        // This default stands for sections that no load segment covers; assign_load_addresses
        // replaces it for the others.
        s.load_address = s.address;
        s.size = static_cast<uint32_t>(sh.sh_size);
        s.allocated = (sh.sh_flags & SHF_ALLOC) != 0;
        s.has_bits = sh.sh_type != SHT_NOBITS;
        // The casts above drop the high bits of larger values; this throws before such a section
        // reaches the table.
        if (sh.sh_size > UINT32_MAX || sh.sh_addr > UINT32_MAX) {
            throw ImageError(path + ": section " + s.name +
                             " has a size or address beyond 32 bits; the image is damaged");
        }
        if (is_note(sh, s.name)) s.contents = note_contents(path, elf, sh, s.name);
        table.sections.push_back(s);
        table.writable.push_back((sh.sh_flags & SHF_WRITE) != 0);
        // ELF indices rise as the loop advances, so the resize only grows the table, and a section
        // skipped for an unreadable header leaves an empty name at its index.
        table.names.resize(elf_ndxscn(scn) + 1);
        table.names[elf_ndxscn(scn)] = s.name;
    }
    return table;
}

// A section's load address comes from the segment that holds it.
void assign_load_addresses(Elf *elf, size_t n_headers, std::vector<Section> &sections)
{
    for (size_t i = 0; i < n_headers; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD) continue;
        for (Section &s : sections) {
            // With a segment at run address 0x10000000 and load address 0x2000, a section at
            // 0x10000010 gets load address 0x2010. The test uses the size in memory, not in the
            // file, so .bss-like sections at the segment's end match too. If several segments
            // cover a section, the last one wins.
            if (s.allocated && s.size > 0 && s.address >= ph.p_vaddr && s.address < ph.p_vaddr + ph.p_memsz) {
                s.load_address = static_cast<uint32_t>(ph.p_paddr + (s.address - ph.p_vaddr));
            }
        }
    }
}

// The functions and objects of every symbol table, sorted by address.
std::vector<Symbol> read_symbols(Elf *elf, const std::vector<std::string> &section_names)
{
    std::vector<Symbol> symbols;
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (data == nullptr) continue;
        // An entry size of zero counts as an empty table, which avoids a division by zero.
        const size_t count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        for (size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
            const int type = GELF_ST_TYPE(sym.st_info);
            if (type != STT_FUNC && type != STT_OBJECT) continue;
            // Undefined and absolute symbols belong to no section of the image, so their values
            // are not addresses of its code or data.
            if (sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS) continue;
            const char *name = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (name == nullptr || *name == '\0') continue;
            Symbol s;
            s.name = name;
            s.demangled = demangle_name(s.name);
            s.is_function = type == STT_FUNC;
            s.is_object = type == STT_OBJECT;
            // Bit 0 of a Thumb function's value marks the instruction set and is not part of the
            // address, so 0x1235 becomes 0x1234. Objects keep all their bits, since a one-byte
            // variable may lie at an odd address.
            s.address = static_cast<uint32_t>(sym.st_value) & (s.is_function ? ~1u : ~0u);
            s.size = static_cast<uint32_t>(sym.st_size);
            // Reserved indices such as SHN_COMMON lie beyond a table of ordinary size; such a
            // symbol keeps an empty section name.
            if (sym.st_shndx < section_names.size()) s.section = section_names[sym.st_shndx];
            symbols.push_back(std::move(s));
        }
    }
    // symbol_containing does a binary search over this order. Symbols that share an address end up
    // in no particular order.
    std::sort(symbols.begin(), symbols.end(), [](const Symbol &a, const Symbol &b) { return a.address < b.address; });
    return symbols;
}

}  // namespace

ElfImage ElfImage::parse(const std::string &path, std::vector<char> bytes, const MemoryMap &memory)
{
    // The handle points into bytes, a by-value parameter that is destroyed only after this local.
    const ElfHandle elf = open_elf(path, bytes);
    const GElf_Ehdr ehdr = arm_executable_header(path, elf.get());

    ElfImage image;
    image.path_ = path;
    image.entry_ = static_cast<uint32_t>(ehdr.e_entry) & ~1u;
    const size_t n_headers = program_header_count(path, elf.get());
    image.segments_ = read_segments(path, elf.get(), n_headers, memory);
    SectionTable table = read_sections(path, elf.get());
    // This has to run between reading the sections and checking them, because check_sections
    // judges the load addresses set here.
    assign_load_addresses(elf.get(), n_headers, table.sections);
    check_sections(path, table.sections, table.writable, memory);
    image.sections_ = std::move(table.sections);
    // Only the sections member was moved from above, so the names in the table are still there to
    // be used.
    image.symbols_ = read_symbols(elf.get(), table.names);
    return image;
}

ElfImage ElfImage::of_flash(const std::string &name, const std::vector<uint8_t> &flash, const ElfImage *built_from)
{
    constexpr uint8_t kErased = 0xFF;
    ElfImage image;
    image.path_ = name;
    // After the loop, end is one past the last byte that is not 0xFF: for 01 FF 02 FF FF it is 3,
    // and the FF in the middle is kept. Fully erased flash gives 0, and the image then has no
    // segment.
    size_t end = flash.size();
    while (end > 0 && flash[end - 1] == kErased) --end;
    if (end > 0)
        image.segments_.push_back(
            {0, std::vector<uint8_t>(flash.begin(), flash.begin() + static_cast<ptrdiff_t>(end))});
    // These are copies, so the new image does not depend on how long built_from lives.
    if (built_from != nullptr) {
        image.entry_ = built_from->entry_;
        image.sections_ = built_from->sections_;
        image.symbols_ = built_from->symbols_;
    }
    return image;
}

const Symbol *ElfImage::find_symbol(const std::string &name) const
{
    // The scan goes in address order, so when several symbols share a demangled name, the one at
    // the lowest address is returned. The pointer refers to this image's own storage.
    for (const Symbol &s : symbols_) {
        if (s.name == name || s.demangled == name) return &s;
    }
    return nullptr;
}

const Symbol &ElfImage::symbol(const std::string &name) const
{
    const Symbol *s = find_symbol(name);
    if (s == nullptr) throw ImageError(path_ + " has no symbol " + name);
    return *s;
}

const Section *ElfImage::find_section(const std::string &name) const
{
    for (const Section &s : sections_) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

const Symbol *ElfImage::symbol_containing(uint32_t address) const
{
    // This finds the first symbol above the address, so the candidate is the one before it. With
    // symbols at 0x100 (size 0x10) and 0x200, address 0x108 steps back to 0x100 and matches, as
    // 0x108 < 0x110, while 0x180 lies in the gap and gives null.
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                               [](uint32_t a, const Symbol &s) { return a < s.address; });
    while (it != symbols_.begin()) {
        --it;
        // A symbol of size 0 counts as one byte long, so that its exact address still finds it.
        if (address < it->address + std::max<uint32_t>(it->size, 1)) return &*it;
        if (it->size != 0 || it->address != address) break;
    }
    return nullptr;
}

std::string ElfImage::describe(uint32_t address) const
{
    const Symbol *s = symbol_containing(address);
    if (s == nullptr) return "";
    // This cannot go below zero, because symbol_containing returns only symbols that start at or
    // before the address.
    const uint32_t offset = address - s->address;
    if (offset == 0) return s->demangled;
    char buf[16];
    std::snprintf(buf, sizeof buf, "+0x%x", offset);
    return s->demangled + buf;
}

std::optional<uint32_t> ElfImage::read_word(uint32_t load_address) const
{
    for (const Segment &seg : segments_) {
        // In 64 bits: near the top of the address space, address + 4 wraps.
        const uint64_t address = load_address;
        if (address >= seg.load_address && address + 4 <= seg.load_address + uint64_t{seg.bytes.size()}) {
            const uint8_t *p = seg.bytes.data() + (load_address - seg.load_address);
            // The word is put together little-endian, whatever the host's byte order or the
            // pointer's alignment: 78 56 34 12 gives 0x12345678. All four bytes must come from one
            // segment.
            return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                   (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        }
    }
    return std::nullopt;
}

std::string ElfImage::build_id() const
{
    // FNV-1a over the load addresses and bytes: stable, and changes with any byte.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    for (const Segment &seg : segments_) {
        // Mixing in the load address, low byte first, makes placement count as well as content and
        // keeps the result the same on any host. Names, sections and the entry address do not
        // enter the hash.
        for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(seg.load_address >> (8 * i)));
        for (uint8_t b : seg.bytes) mix(b);
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

}  // namespace speedlab
