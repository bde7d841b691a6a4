// The image as the build hands it to the board: what the boot ROM checks,
// what is linked in, and where things live.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/elf_image.h"

namespace {

using speedlab::ElfImage;

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // The ASSERT macros need a function returning void, so an unreadable file records a failure
    // and yields an empty vector; word_at() then throws on it.
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t word_at(const std::vector<uint8_t> &bytes, size_t offset)
{
    // Little endian, as the target stores words: bytes 01 02 03 04 give 0x04030201. An offset too
    // close to the end throws through at().
    return static_cast<uint32_t>(bytes.at(offset)) | (static_cast<uint32_t>(bytes.at(offset + 1)) << 8) |
           (static_cast<uint32_t>(bytes.at(offset + 2)) << 16) | (static_cast<uint32_t>(bytes.at(offset + 3)) << 24);
}

// Flat memory image from Intel HEX records (data and extended linear address).
std::map<uint32_t, uint8_t> read_hex(const std::string &path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::map<uint32_t, uint8_t> memory;
    uint32_t base = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != ':') continue;
        // Decodes the i-th byte after the colon from two hex digits. In a line starting
        // ":10010000", byte(0) is the count 16, byte(1) and byte(2) form the address 0x0100 and
        // byte(3) is the type 0.
        auto byte = [&line](size_t i) {
            return static_cast<uint8_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16));
        };
        const uint8_t count = byte(0);
        const uint32_t address = (static_cast<uint32_t>(byte(1)) << 8) | byte(2);
        const uint8_t type = byte(3);
        uint8_t sum = 0;
        // Count, two address bytes, type and checksum make the five bytes beside the data. Their
        // sum must be zero modulo 256: for ":00000001FF", 0x01 + 0xFF is 0x100, which leaves 0 in
        // eight bits.
        for (size_t i = 0; i < 5u + count; ++i) sum = static_cast<uint8_t>(sum + byte(i));
        EXPECT_EQ(sum, 0) << "bad record checksum in " << line;
        if (type == 0) {
            // The record's 16-bit address is relative to the last base seen, so records must be
            // handled in file order. A byte given twice keeps its later value.
            for (uint8_t i = 0; i < count; ++i) memory[base + address + i] = byte(4 + i);
        } else if (type == 4) {
            // Supplies the upper 16 address bits for the data records that follow: bytes 10 00
            // give 0x10000000. Other record types add no memory and are skipped once their
            // checksum is tested.
            base = ((static_cast<uint32_t>(byte(4)) << 8) | byte(5)) << 16;
        }
    }
    return memory;
}

// The ELF is loaded once for the whole suite and shared through a static pointer, so tests must
// only read it. It comes straight from SPEEDLAB_IMAGE, without the environment override the
// harness offers.
class Image : public ::testing::Test {
protected:
    static void SetUpTestSuite() { image_ = new ElfImage(ElfImage::load(SPEEDLAB_IMAGE)); }
    static void TearDownTestSuite()
    {
        delete image_;
        image_ = nullptr;
    }
    static ElfImage *image_;
};
ElfImage *Image::image_ = nullptr;

TEST_F(Image, BinAndHexCarryTheBootRomChecksum)
{
    const std::vector<uint8_t> bin = read_file(std::string(SPEEDLAB_FIRMWARE_DIR) + "/speedlab.bin");
    uint32_t sum = 0;
    // The sum wraps modulo 2^32, and word 7 is chosen to bring it to zero: if the first seven add
    // up to 0x10001000, word 7 has to be 0xEFFFF000.
    for (size_t w = 0; w < 8; ++w) sum += word_at(bin, 4 * w);
    EXPECT_EQ(sum, 0u) << "the boot ROM would stay in ISP mode";
    // Offset 0x1C is word 7 itself; without this check, a table of eight zero words would pass the
    // sum.
    EXPECT_NE(word_at(bin, 0x1C), 0u);

    const std::map<uint32_t, uint8_t> hex = read_hex(std::string(SPEEDLAB_FIRMWARE_DIR) + "/speedlab.hex");
    // The .bin fills the gap before the protection word; the .hex leaves it out.
    ASSERT_EQ(hex.rbegin()->first + 1, bin.size()) << ".hex and .bin end at different addresses";
    // Goes from the .hex to the .bin only, so filler bytes that exist in the .bin alone are not
    // compared.
    for (const auto &[address, value] : hex) {
        ASSERT_LT(address, bin.size());
        ASSERT_EQ(value, bin[address]) << ".hex and .bin differ at 0x" << std::hex << address;
    }
    // The ELF the simulator and debugger load is the same image.
    for (uint32_t a = 0; a < 0x40; a += 4) {
        // These sixteen words include the checksum at 0x1C, so the ELF must carry the filled-in
        // value as well.
        EXPECT_EQ(image_->read_word(a).value(), word_at(bin, a)) << "word at 0x" << std::hex << a;
    }
}

TEST_F(Image, DebugInformationLeavesTheBinAndHexAsWithoutIt)
{
    // The ELF carries what GDB needs for our own sources' lines and
    // variables (the C library brings its own either way)...
    const ElfImage plain = ElfImage::load(std::string(SPEEDLAB_FIRMWARE_DIR) + "/speedlab-nodebug.elf");
    for (const char *name : {".debug_info", ".debug_line"}) {
        const speedlab::Section *with = image_->find_section(name);
        const speedlab::Section *without = plain.find_section(name);
        ASSERT_NE(with, nullptr) << "no " << name;
        // Sizes are compared because the library's own debug data can leave the section in the
        // plain build too; if it is absent there, it counts as zero bytes.
        EXPECT_GT(with->size, without ? without->size : 0u) << name << " is no larger with -g than without";
    }
    // ...and what the board is flashed with is the same byte for byte.
    const std::string dir = SPEEDLAB_FIRMWARE_DIR;
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing both files' contents.
    // If neither file can be read, the two empty results are equal, but read_file() has already
    // recorded the failures.
    EXPECT_TRUE(read_file(dir + "/speedlab.bin") == read_file(dir + "/speedlab-nodebug.bin"));
    EXPECT_TRUE(read_hex(dir + "/speedlab.hex") == read_hex(dir + "/speedlab-nodebug.hex"));
}

TEST_F(Image, VectorTableAndProtectionWord)
{
    const std::vector<uint8_t> bin = read_file(std::string(SPEEDLAB_FIRMWARE_DIR) + "/speedlab.bin");
    const speedlab::Section *stack = image_->find_section(".stack");
    ASSERT_NE(stack, nullptr);
    // The stack grows downward, so the initial pointer is the address just past the section:
    // 0x10000400 for 1024 bytes at 0x10000000.
    EXPECT_EQ(word_at(bin, 0), stack->address + stack->size) << "initial SP is not the top of the stack";
    // Bit 0 of a Cortex-M vector selects Thumb state and is not part of the address, so a handler
    // at 0x200 appears in the table as 0x201.
    EXPECT_EQ(word_at(bin, 4), image_->symbol("Reset_Handler").address | 1u) << "reset vector";
    // Erased: no code read protection, ISP entry stays possible.
    EXPECT_EQ(word_at(bin, 0x2FC), 0xFFFFFFFFu);
}

TEST_F(Image, NoHeapExceptionOrRttiMachinery)
{
    const std::vector<std::string> forbidden = {"malloc",
                                                "free",
                                                "calloc",
                                                "realloc",
                                                "_sbrk",
                                                "sbrk",
                                                "_malloc_r",
                                                "_free_r",
                                                "operator new",
                                                "operator delete",
                                                "__cxa_throw",
                                                "__cxa_allocate_exception",
                                                "__cxa_begin_catch",
                                                "__gxx_personality_v0",
                                                "_Unwind_RaiseException",
                                                "_Unwind_Resume",
                                                "__cxa_atexit",
                                                "atexit",
                                                "__cxa_guard_acquire"};
    for (const speedlab::Symbol &s : image_->symbols()) {
        for (const std::string &name : forbidden) {
            // Compares whole names, so a function that merely contains "free" in its name does not
            // fail the test.
            EXPECT_NE(s.demangled, name) << name << " is linked in";
        }
        // rfind() with position 0 tests the prefix only and returns 0 on a match. "_ZTI" begins
        // the mangled name of every type information object in the Itanium C++ ABI.
        EXPECT_NE(s.name.rfind("_ZTI", 0), 0u) << "type information " << s.demangled << " is linked in";
    }
}

TEST_F(Image, DoublePrecisionPrintfIsTheOneLinked)
{
    EXPECT_NE(image_->find_symbol("__d_vfprintf"), nullptr);
    // Checked separately, since finding the double version does not rule out that the other one is
    // linked beside it.
    EXPECT_EQ(image_->find_symbol("__f_vfprintf"), nullptr) << "the float-only printf is linked";
    EXPECT_NE(image_->find_symbol("snprintf"), nullptr);
}

TEST_F(Image, LogsAre600FloatsInZeroInitialisedStorage)
{
    for (const char *name : {"main::buffer", "main::buffer_setpoints"}) {
        const speedlab::Symbol &log = image_->symbol(name);
        EXPECT_TRUE(log.is_object) << name;
        // 2400 bytes for each log; a change of the capture length has to be made here as well.
        EXPECT_EQ(log.size, 600u * sizeof(float)) << name;
        EXPECT_EQ(log.section, ".bss") << name;
    }
    const speedlab::Section *bss = image_->find_section(".bss");
    ASSERT_NE(bss, nullptr);
    // The section has no contents in the file, so the logs take up SRAM but no room in the flashed
    // image.
    EXPECT_FALSE(bss->has_bits);
}

TEST_F(Image, StackIsOneKilobyteAtTheBottomOfSram)
{
    const speedlab::Section *stack = image_->find_section(".stack");
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->size, 1024u);
    EXPECT_EQ(stack->address, 0x10000000u);
    for (const char *after : {".data", ".bss"}) {
        const speedlab::Section *s = image_->find_section(after);
        ASSERT_NE(s, nullptr);
        // Data may start exactly where the stack ends, at 0x10000400. With the stack lowest, an
        // overflow runs below the start of SRAM and not into the statics.
        EXPECT_GE(s->address, stack->address + stack->size) << after << " overlaps the stack";
    }
}

TEST_F(Image, EveryOperationIsAFunctionOfItsUnit)
{
    // The map file tells which object file each function section came from.
    std::ifstream map_file(std::string(SPEEDLAB_FIRMWARE_DIR) + "/speedlab.map");
    ASSERT_TRUE(map_file);
    // Read as one string because the linker may put a long section name on one line and its
    // address on the next; the \s+ in the pattern below then matches across the line break.
    const std::string map((std::istreambuf_iterator<char>(map_file)), std::istreambuf_iterator<char>());

    // Keys are source file names without extension, values the functions each must define. Moving
    // or renaming a function means changing this table too.
    const std::map<std::string, std::vector<std::string>> units = {
        {"main", {"main"}},
        {"control", {"accion_integral", "accion_derivada", "filtro_accion_derivada"}},
        {"extra_math", {"redondear", "comprobar_numero_entero"}},
        {"pwm", {"inicializar_PWM1", "ajustar_velocidad_PWM1", "parar_motor"}},
        {"qei", {"inicializar_QEI", "obtener_velocidad_QEI_rad_s"}},
        {"timers", {"programar_interrupcion_de_milisegundos_con_timer0", "comprobar_interrupcion_del_timer0"}},
        {"uart0",
         {"inicializar_uart0_con_ocho_bits_sin_paridad_un_stop_bit", "transmitir_dato_uart0", "transmitir_cadena_uart0",
          "recibir_dato_uart0"}},
    };
    for (const auto &[unit, functions] : units) {
        for (const std::string &function : functions) {
            const speedlab::Symbol *s = image_->find_symbol(function);
            // Ends the test at the first missing function, because the pointer is used right
            // after.
            ASSERT_NE(s, nullptr) << function << " is missing";
            EXPECT_TRUE(s->is_function) << function;
            // " .text.<mangled>  0x... 0x... .../<unit>.cpp.obj"
            const std::regex entry("\\.text\\.(startup\\.)?" + s->name + "\\s+0x[0-9a-f]+\\s+0x[0-9a-f]+\\s+\\S*/" +
                                   unit + "\\.cpp\\.obj");
            // The pattern uses the mangled name, which holds only identifier characters and so
            // needs no escaping. The optional "startup." is there because GCC can place main in
            // .text.startup.
            EXPECT_TRUE(std::regex_search(map, entry)) << function << " is not in unit " << unit;
        }
    }
}

}  // namespace
