// A firmware image read from an ELF file: its loadable bytes at their load
// addresses and its symbols, with C++ names demangled.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "input_file.h"

namespace speedlab {

class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Segment {
    uint32_t load_address;  // where the bytes sit in the chip's memory (LMA)
    std::vector<uint8_t> bytes;
};

struct Section {
    std::string name;
    uint32_t address = 0;       // run address (VMA)
    uint32_t load_address = 0;  // where its bytes are stored in the image (LMA)
    uint32_t size = 0;
    bool allocated = false;
    bool has_bits = false;  // false for .bss-like sections
    // The bytes of a section that is not loaded and holds what the build
    // notes in the image (such as the experiment's configuration); empty
    // for every other section, debug information included.
    std::vector<uint8_t> contents;
};

struct Symbol {
    std::string name;       // as in the symbol table
    std::string demangled;  // C++ name without parameters, e.g. "main::buffer"
    uint32_t address = 0;   // Thumb bit cleared for functions
    uint32_t size = 0;
    bool is_function = false;
    bool is_object = false;
    std::string section;
};

// Where a chip keeps code and data; an image's loadable parts must lie in it.
struct MemoryMap {
    uint32_t flash_base, flash_size;
    uint32_t sram_base, sram_size;
};

// The LPC4078: 512 KB of flash at 0, 64 KB of SRAM at 0x10000000.
constexpr MemoryMap kLpc4078Memory{0x00000000, 512 * 1024, 0x10000000, 64 * 1024};

// An image file: the code and data of 512 KB of flash with their symbols and
// debugging information, a few MB at the very most.
constexpr InputKind kImageFile{"an image", 32 * 1024 * 1024};

class ElfImage {
public:
    // Throws ImageError with a sentence that says what is wrong with the
    // file, among it a loadable part that does not fit `memory`: bytes
    // outside flash, a writable section outside SRAM.
    static ElfImage load(const std::string &path, const MemoryMap &memory = kLpc4078Memory);
    // The same from the file's bytes; `name` stands for the file in messages.
    static ElfImage parse(const std::string &name, std::vector<char> bytes, const MemoryMap &memory = kLpc4078Memory);

    // The image a chip's flash holds, read back: its bytes from address 0
    // to the last one that is not erased (0xFF) as one segment, with the
    // entry, sections and symbols of `built_from`, the ELF it was built
    // from, when that is known, and none otherwise. `name` stands for it in
    // messages.
    static ElfImage of_flash(const std::string &name, const std::vector<uint8_t> &flash, const ElfImage *built_from);

    const std::string &path() const { return path_; }
    // False for flash read back without the ELF it was built from.
    bool has_symbols() const { return !symbols_.empty(); }
    uint32_t entry() const { return entry_; }
    const std::vector<Segment> &segments() const { return segments_; }
    const std::vector<Section> &sections() const { return sections_; }
    const std::vector<Symbol> &symbols() const { return symbols_; }

    // By raw or demangled name (the demangled name without parameters).
    const Symbol *find_symbol(const std::string &name) const;
    const Symbol &symbol(const std::string &name) const;  // throws if absent
    const Section *find_section(const std::string &name) const;

    // "function+0x12" for an address inside a function or object, else "".
    std::string describe(uint32_t address) const;
    const Symbol *symbol_containing(uint32_t address) const;

    // Bytes of the image at a load address, as the chip's flash would hold them.
    std::optional<uint32_t> read_word(uint32_t load_address) const;

    // A short identification of the build: a hash of the loadable bytes.
    std::string build_id() const;

private:
    std::string path_;
    uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;  // sorted by address
};

// "x86-64" for EM_X86_64 and the other common machines; "machine N" else.
std::string machine_name(unsigned e_machine);

// C++ name without the parameter list: "_Z16inicializar_PWM1v" -> "inicializar_PWM1".
std::string demangle_name(const std::string &mangled);

}  // namespace speedlab
