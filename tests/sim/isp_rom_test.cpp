// The boot ROM's ISP model, driven as a host drives it: command lines in,
// the answers out; the flash it programs; the choice it makes at reset;
// and the ROM on the wire, synchronising on a '?' at the host's rate.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/isp_session.h"
#include "link/scripted_host.h"
#include "lpc4078/flash_memory.h"
#include "lpc4078/isp_rom.h"

namespace speedlab {
namespace {

constexpr uint32_t kRam = 0x10000000;
// Where a host may put data: above the ROM's variables.
constexpr uint32_t kBuffer = 0x10000400;

// UU encoding, as the host side writes it: a length character, then four
// characters of six bits for every three bytes, 0 sent as '`'.
std::string uu_line(const std::vector<uint8_t> &bytes, size_t from, size_t n)
{
    const auto c = [](uint32_t v) { return v == 0 ? '`' : static_cast<char>(0x20 + v); };
    std::string line(1, c(static_cast<uint32_t>(n)));
    for (size_t i = 0; i < n; i += 3) {
        uint32_t g = 0;
        for (size_t k = 0; k < 3; ++k) g = g << 8 | (i + k < n ? bytes[from + i + k] : 0u);
        for (int shift = 18; shift >= 0; shift -= 6) line += c((g >> shift) & 0x3Fu);
    }
    return line + "\r\n";
}

std::vector<uint8_t> uu_bytes(const std::string &line)
{
    const auto v = [](char ch) { return static_cast<uint32_t>(ch - 0x20) & 0x3Fu; };
    const size_t n = v(line[0]);
    std::vector<uint8_t> out;
    for (size_t g = 1; out.size() < n; g += 4) {
        const uint32_t group = v(line[g]) << 18 | v(line[g + 1]) << 12 | v(line[g + 2]) << 6 | v(line[g + 3]);
        for (int shift = 16; shift >= 0 && out.size() < n; shift -= 8)
            out.push_back(static_cast<uint8_t>(group >> shift));
    }
    return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i + (i >> 8));
    return bytes;
}

// A flash that holds valid code: vector words 0..7 sum to 0.
FlashMemory flash_with_valid_code(uint32_t crp_word = 0xFFFFFFFF)
{
    std::vector<uint8_t> bytes(flash_layout::kSize, 0xFF);
    const uint32_t words[7] = {0x10000400, 0x00000101, 0x00000201, 0x00000201, 0x00000201, 0x00000201, 0x00000201};
    std::memcpy(bytes.data(), words, sizeof words);
    const uint32_t checksum = vector_checksum(words);
    std::memcpy(&bytes[FlashMemory::kChecksumAddress], &checksum, 4);
    std::memcpy(&bytes[FlashMemory::kCrpAddress], &crp_word, 4);
    return FlashMemory(std::move(bytes));
}

// A ROM past synchronisation, with echo off so that each answer is the
// ROM's alone.
class Rom {
public:
    explicit Rom(CodeProtection crp = CodeProtection::none, FlashMemory flash = {})
        : flash_(std::move(flash)),
          rom_(flash_, std::vector<uint8_t>(IspRom::kRamSize, 0xA5), crp, [this](const FlashMemory &) { ++saves_; })
    {
        rom_.synchronised();
        send("Synchronized\r\n12000\r\nA 0\r\n");
    }

    std::string send(const std::string &bytes)
    {
        for (char c : bytes) rom_.receive(static_cast<uint8_t>(c));
        return rom_.take_output();
    }
    // The answer's first line: the return code.
    std::string code_of(const std::string &command)
    {
        const std::vector<std::string> lines = lines_of(send(command + "\r\n"));
        return lines.empty() ? "" : lines[0];
    }
    // Writes bytes to RAM with W: the answer to each checksum.
    std::vector<std::string> write(uint32_t address, const std::vector<uint8_t> &bytes)
    {
        EXPECT_EQ(code_of("W " + std::to_string(address) + " " + std::to_string(bytes.size())), "0");
        std::vector<std::string> answers;
        for (size_t block = 0; block < bytes.size(); block += 900) {
            uint32_t sum = 0;
            std::string lines;
            for (size_t at = block; at < std::min(bytes.size(), block + 900); at += 45) {
                const size_t n = std::min<size_t>(45, bytes.size() - at);
                lines += uu_line(bytes, at, n);
                for (size_t k = 0; k < n; ++k) sum += bytes[at + k];
            }
            send(lines);
            answers.push_back(lines_of(send(std::to_string(sum) + "\r\n")).at(0));
        }
        return answers;
    }

    IspRom &rom() { return rom_; }
    const FlashMemory &flash() const { return flash_; }
    int saves() const { return saves_; }

private:
    FlashMemory flash_;
    int saves_ = 0;
    IspRom rom_;
};

// ------------------------------------------------------------------ refusals

struct Refusal {
    const char *name;
    CodeProtection crp;
    std::vector<std::string> before;  // commands that must succeed first
    std::string command;
    const char *code;
};

TEST(IspRom, RefusesWithTheChipsReturnCodes)
{
    using C = CodeProtection;
    const std::string buffer = std::to_string(kBuffer);
    const Refusal cases[] = {
        // Locked until U 23130.
        {"copy before unlock", C::none, {"P 1 1"}, "C 4096 " + buffer + " 256", "15"},
        {"erase before unlock", C::none, {"P 1 1"}, "E 1 1", "15"},
        {"go before unlock", C::none, {}, "G 4096 T", "15"},
        {"a wrong unlock code", C::none, {}, "U 23131", "16"},
        // Sectors 0..29.
        {"prepare past the last sector", C::none, {}, "P 30 30", "7"},
        {"prepare backwards", C::none, {}, "P 3 2", "7"},
        {"erase past the last sector", C::none, {"U 23130"}, "E 0 30", "7"},
        {"blank check past the last sector", C::none, {}, "I 31 31", "7"},
        // Prepared before each write or erase.
        {"erase unprepared", C::none, {"U 23130"}, "E 1 1", "9"},
        {"copy unprepared", C::none, {"U 23130"}, "C 4096 " + buffer + " 256", "9"},
        {"copy into a sector not prepared", C::none, {"U 23130", "P 0 0"}, "C 3840 " + buffer + " 512", "9"},
        // Counts.
        {"copy of 128 bytes", C::none, {"U 23130", "P 1 1"}, "C 4096 " + buffer + " 128", "6"},
        {"copy of 2048 bytes", C::none, {"U 23130", "P 1 1"}, "C 4096 " + buffer + " 2048", "6"},
        {"write of 6 bytes", C::none, {}, "W " + buffer + " 6", "6"},
        {"read of 3 bytes", C::none, {}, "R 0 3", "6"},
        {"compare of 6 bytes", C::none, {}, "M 0 4096 6", "6"},
        // Alignment.
        {"write to an odd address", C::none, {}, "W " + std::to_string(kBuffer + 2) + " 4", "13"},
        {"read from an odd address", C::none, {}, "R 2 4", "13"},
        {"copy to a page's middle", C::none, {"U 23130", "P 1 1"}, "C 4100 " + buffer + " 256", "3"},
        {"copy from an odd address",
         C::none,
         {"U 23130", "P 1 1"},
         "C 4096 " + std::to_string(kBuffer + 2) + " 256",
         "2"},
        {"go to an odd address", C::none, {"U 23130"}, "G 4098 T", "13"},
        {"compare at an odd address", C::none, {}, "M 2 4096 4", "13"},
        // Where nothing is.
        {"write to peripheral SRAM", C::none, {}, "W 536870912 4", "14"},
        {"write past the end of SRAM", C::none, {}, "W 268500988 8", "14"},
        {"copy of 8192 bytes", C::none, {"U 23130", "P 29 29"}, "C 491520 " + buffer + " 8192", "6"},
        {"copy beyond flash", C::none, {"U 23130", "P 29 29"}, "C 524288 " + buffer + " 256", "5"},
        {"copy running past the end of flash", C::none, {"U 23130", "P 29 29"}, "C 523264 " + buffer + " 4096", "5"},
        {"copy from flash", C::none, {"U 23130", "P 1 1"}, "C 4096 8192 256", "4"},
        {"read beyond flash", C::none, {}, "R 524288 4", "14"},
        {"go to the boot ROM", C::none, {"U 23130"}, "G 536805376 T", "14"},
        // The RAM the ROM keeps for itself.
        {"write to the ROM's variables", C::none, {}, "W 268435456 4", "14"},
        {"write across into the ROM's variables", C::none, {}, "W 268435964 8", "14"},
        {"write to the ROM's stack", C::none, {}, "W 268500736 4", "14"},
        {"write to the flash programming's work area", C::none, {}, "W 268500960 4", "14"},
        // Parameters.
        {"write without its count", C::none, {}, "W 268436480", "12"},
        {"unlock without its code", C::none, {}, "U", "12"},
        {"echo 2", C::none, {}, "A 2", "12"},
        {"go in ARM mode", C::none, {"U 23130"}, "G 4096 A", "12"},
        {"sectors that are not numbers", C::none, {}, "P one two", "12"},
        {"a negative address", C::none, {}, "R -4 4", "12"},
        {"part ID with an argument", C::none, {}, "J 1", "12"},
        {"a rate the ROM does not set", C::none, {}, "B 1234 1", "17"},
        {"three stop bits", C::none, {}, "B 9600 3", "18"},
        {"an unknown command", C::none, {}, "X", "1"},
        {"a command of two letters", C::none, {}, "WW 1 2", "1"},
        // CRP1: no reading, no sector 0 unless the whole chip, no W below 0x10000200.
        {"CRP1 read", C::crp1, {}, "R 4096 4", "19"},
        {"CRP1 compare", C::crp1, {}, "M 4096 8192 4", "19"},
        {"CRP1 write to low RAM", C::crp1, {}, "W 268435456 4", "19"},
        {"CRP1 copy to sector 0", C::crp1, {"U 23130", "P 0 0"}, "C 0 " + buffer + " 256", "19"},
        {"CRP1 erase of sector 0 alone", C::crp1, {"U 23130", "P 0 0"}, "E 0 0", "19"},
        // CRP2: no W, R, M, C, G; only the whole chip erased.
        {"CRP2 write", C::crp2, {}, "W " + buffer + " 4", "19"},
        {"CRP2 read", C::crp2, {}, "R 4096 4", "19"},
        {"CRP2 copy", C::crp2, {"U 23130", "P 1 1"}, "C 4096 " + buffer + " 256", "19"},
        {"CRP2 go", C::crp2, {"U 23130"}, "G 4096 T", "19"},
        {"CRP2 erase of one sector", C::crp2, {"U 23130", "P 1 1"}, "E 1 1", "19"},
        // CRP3 (the ISP only without valid code): as CRP2.
        {"CRP3 write", C::crp3, {}, "W " + buffer + " 4", "19"},
        {"CRP3 erase of one sector", C::crp3, {"U 23130", "P 5 5"}, "E 5 5", "19"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        Rom rom(c.crp, flash_with_valid_code());
        for (const std::string &before : c.before) ASSERT_EQ(rom.code_of(before), "0") << before;
        const std::vector<uint8_t> flash_before = rom.flash().bytes();
        EXPECT_EQ(rom.code_of(c.command), c.code) << c.command;
        EXPECT_EQ(rom.saves(), 0);
        EXPECT_TRUE(rom.flash().bytes() == flash_before) << "a refused command changed the flash";
        EXPECT_FALSE(rom.rom().go());
    }
}

TEST(IspRom, TakesWhatEachProtectionLevelAllows)
{
    using C = CodeProtection;
    const std::string buffer = std::to_string(kBuffer);
    struct Allowed {
        const char *name;
        CodeProtection crp;
        std::vector<std::string> before;
        std::string command;
    };
    const Allowed cases[] = {
        {"unprotected read", C::none, {}, "R 0 4"},
        {"write just above the ROM's variables", C::none, {}, "W 268435968 4"},
        {"write just below the ROM's stack", C::none, {}, "W 268500700 4"},
        {"NO_ISP read", C::no_isp, {}, "R 0 4"},
        {"CRP1 copy to sector 1", C::crp1, {"U 23130", "P 1 1"}, "C 4096 " + buffer + " 256"},
        {"CRP1 erase of the whole chip", C::crp1, {"U 23130", "P 0 29"}, "E 0 29"},
        {"CRP1 go", C::crp1, {"U 23130"}, "G 4096 T"},
        {"CRP2 erase of the whole chip", C::crp2, {"U 23130", "P 0 29"}, "E 0 29"},
        {"CRP2 part ID", C::crp2, {}, "J"},
        {"CRP3 blank check", C::crp3, {}, "I 1 1"},
    };
    for (const Allowed &c : cases) {
        SCOPED_TRACE(c.name);
        Rom rom(c.crp, flash_with_valid_code());
        for (const std::string &before : c.before) ASSERT_EQ(rom.code_of(before), "0") << before;
        EXPECT_EQ(rom.code_of(c.command), "0") << c.command;
    }
}

// ------------------------------------------------------------------ the protocol

TEST(IspRom, SynchronisesWithEchoOnAndAnswersTheCommandsThatReport)
{
    FlashMemory flash;
    IspRom rom(flash, std::vector<uint8_t>(IspRom::kRamSize, 0), CodeProtection::none, {});
    ASSERT_TRUE(rom.measuring_rate());
    rom.synchronised();
    EXPECT_EQ(rom.take_output(), "Synchronized\r\n");
    const auto send = [&rom](const std::string &bytes) {
        for (char c : bytes) rom.receive(static_cast<uint8_t>(c));
        return rom.take_output();
    };
    // Every byte comes back as it arrives; the answer follows the CR.
    EXPECT_EQ(send("Synchronized\r\n"), "Synchronized\rOK\r\n\n");
    EXPECT_EQ(send("12000\r\n"), "12000\rOK\r\n\n");
    EXPECT_EQ(send("J\r\n"), "J\r0\r\n1192836935\r\n\n");
    EXPECT_EQ(send("K\r\n"), "K\r0\r\n0\r\n1\r\n\n");
    EXPECT_EQ(lines_of(send("N\r\n")).size(), 6u);
    // Echo goes off at the CR that ends A 0, on again at the one of A 1.
    EXPECT_EQ(send("A 0\r\n"), "A 0\r0\r\n");
    EXPECT_EQ(send("J\r\n"), "0\r\n1192836935\r\n");
    EXPECT_EQ(send("A 1\r\n"), "0\r\n\n");
    EXPECT_EQ(send("\r\n\r\n"), "\r\n\r\n") << "empty lines are echoed and not answered";
    EXPECT_EQ(send("U 23130\n"), "U 23130\n0\r\n") << "a line may end at LF alone";
    EXPECT_EQ(send("B 115200 2\r\n"), "B 115200 2\r0\r\n\n");
    const std::optional<IspRom::LineChange> change = rom.take_line_change();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->baud, 115200u);
    EXPECT_EQ(change->stop_bits, 2u);
}

TEST(IspRom, WaitsForAnotherQuestionMarkWhenTheReplyIsNotSynchronized)
{
    FlashMemory flash;
    IspRom rom(flash, std::vector<uint8_t>(IspRom::kRamSize, 0), CodeProtection::none, {});
    rom.synchronised();
    rom.take_output();
    for (char c : std::string("Synchronised\r\n")) rom.receive(static_cast<uint8_t>(c));
    // Echoed up to the CR that ends it; then the ROM only measures again.
    EXPECT_EQ(rom.take_output(), "Synchronised\r");
    EXPECT_TRUE(rom.measuring_rate());
}

TEST(IspRom, TakesUuBlocksWithTheirChecksumsAndAsksForABadOneAgain)
{
    Rom rom;
    // 26 lines: a checksum after the 20th and after the last.
    const std::vector<uint8_t> data = pattern(1128, 3);
    EXPECT_EQ(rom.write(kBuffer, data), (std::vector<std::string>{"OK", "OK"}));
    ASSERT_EQ(rom.code_of("M " + std::to_string(kBuffer) + " " + std::to_string(kBuffer) + " 1128"), "0");
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(rom.rom().ram()[kBuffer - kRam + i], data[i]) << i;

    // A checksum that does not match: RESEND, and the block is not taken.
    const std::vector<uint8_t> other = pattern(8, 90);
    ASSERT_EQ(rom.code_of("W " + std::to_string(kBuffer) + " 8"), "0");
    rom.send(uu_line(other, 0, 8));
    EXPECT_EQ(rom.send("1\r\n"), "RESEND\r\n");
    EXPECT_EQ(rom.rom().ram()[kBuffer - kRam], data[0]);
    // One flipped bit in a line gives the same.
    std::string line = uu_line(other, 0, 8);
    line[3] = static_cast<char>(line[3] ^ 1);
    rom.send(line);
    uint32_t sum = 0;
    for (uint8_t b : other) sum += b;
    EXPECT_EQ(rom.send(std::to_string(sum) + "\r\n"), "RESEND\r\n");
    // Sent again whole, it is taken.
    rom.send(uu_line(other, 0, 8));
    EXPECT_EQ(rom.send(std::to_string(sum) + "\r\n"), "OK\r\n");
    EXPECT_EQ(rom.rom().ram()[kBuffer - kRam + 7], other[7]);
    EXPECT_EQ(rom.code_of("J"), "0") << "the ROM is back at its commands";
}

TEST(IspRom, SendsMemoryInUuBlocksUntilTheHostSaysOk)
{
    Rom rom;
    const std::vector<uint8_t> data = pattern(1128, 11);
    rom.write(kBuffer, data);
    const std::vector<std::string> first =
        lines_of(rom.send("R " + std::to_string(kBuffer) + " " + std::to_string(data.size()) + "\r\n"));
    ASSERT_EQ(first.size(), 1u + 20u + 1u);
    EXPECT_EQ(first[0], "0");
    std::vector<uint8_t> got;
    uint32_t sum = 0;
    for (size_t i = 1; i <= 20; ++i) {
        for (uint8_t b : uu_bytes(first[i])) {
            got.push_back(b);
            sum += b;
        }
    }
    EXPECT_EQ(first[21], std::to_string(sum));
    // RESEND: the same block again; OK: the rest.
    EXPECT_EQ(lines_of(rom.send("RESEND\r\n")), std::vector<std::string>(first.begin() + 1, first.end()));
    const std::vector<std::string> rest = lines_of(rom.send("OK\r\n"));
    ASSERT_EQ(rest.size(), 6u + 1u);
    for (size_t i = 0; i < 6; ++i) {
        for (uint8_t b : uu_bytes(rest[i])) got.push_back(b);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(rom.send("OK\r\n"), "");
    EXPECT_EQ(rom.code_of("J"), "0");
}

TEST(IspRom, ProgramsFlashAsTheChipAllows)
{
    Rom rom;
    const std::string buffer = std::to_string(kBuffer);
    const std::vector<uint8_t> data = pattern(256, 5);
    ASSERT_EQ(rom.write(kBuffer, data), std::vector<std::string>{"OK"});
    ASSERT_EQ(rom.code_of("U 23130"), "0");
    ASSERT_EQ(rom.code_of("P 1 2"), "0");
    ASSERT_EQ(rom.code_of("E 1 2"), "0");
    EXPECT_EQ(rom.code_of("I 1 2"), "0");
    // The erase used the preparation up.
    EXPECT_EQ(rom.code_of("C 4096 " + buffer + " 256"), "9");
    ASSERT_EQ(rom.code_of("P 1 1"), "0");
    ASSERT_EQ(rom.code_of("C 4096 " + buffer + " 256"), "0");
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(rom.flash().bytes()[4096 + i], data[i]) << i;
    EXPECT_EQ(rom.code_of("M 4096 " + buffer + " 256"), "0");
    const std::vector<std::string> blank = lines_of(rom.send("I 1 1\r\n"));
    uint32_t first_word = 0;
    std::memcpy(&first_word, data.data(), 4);
    EXPECT_EQ(blank, (std::vector<std::string>{"8", "0", std::to_string(first_word)}));

    // Written again without an erase: only bits that were still 1 clear.
    const std::vector<uint8_t> again = pattern(256, 77);
    rom.write(kBuffer, again);
    ASSERT_EQ(rom.code_of("P 1 1"), "0");
    ASSERT_EQ(rom.code_of("C 4096 " + buffer + " 256"), "0");
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(rom.flash().bytes()[4096 + i], data[i] & again[i]) << i;
    const std::vector<std::string> differ = lines_of(rom.send("M 4096 " + buffer + " 256\r\n"));
    ASSERT_EQ(differ.size(), 2u);
    EXPECT_EQ(differ[0], "10");
    // Each change was handed on once whole: the erase and the two copies.
    EXPECT_EQ(rom.saves(), 3);
    // The sectors outside stayed as they were.
    EXPECT_TRUE(rom.flash().blank(0, 4096));
    EXPECT_TRUE(rom.flash().blank(8192, flash_layout::kSize - 8192));
}

TEST(IspRom, GoLeavesForTheCodeOnTheRomsStackAndHearsNothingMore)
{
    Rom rom;
    ASSERT_EQ(rom.code_of("U 23130"), "0");
    EXPECT_EQ(rom.code_of("G 2660 T"), "0");
    ASSERT_TRUE(rom.rom().go());
    EXPECT_EQ(rom.rom().go()->address, 2660u);
    EXPECT_EQ(rom.rom().go()->sp, 0x1000FFE0u);
    EXPECT_EQ(rom.send("J\r\n"), "");
}

TEST(FlashMemory, HasTheLpc4078sSectors)
{
    using namespace flash_layout;
    EXPECT_EQ(sector_start(15), 15u * 4096);
    EXPECT_EQ(sector_start(16), 0x10000u);
    EXPECT_EQ(sector_size(16), 32768u);
    EXPECT_EQ(sector_start(29), 0x78000u);
    EXPECT_EQ(sector_of(0x0FFFF), 15u);
    EXPECT_EQ(sector_of(0x10000), 16u);
    EXPECT_EQ(sector_of(0x7FFFF), 29u);
}

// ------------------------------------------------------------------ reset

TEST(BootRom, EntersTheIspAsTheChipDoesAtReset)
{
    struct Case {
        const char *name;
        bool valid_code;
        uint32_t crp_word;
        bool pin_low;
        bool isp;
    };
    const Case cases[] = {
        {"a blank chip", false, 0xFFFFFFFF, false, true},
        {"valid code", true, 0xFFFFFFFF, false, false},
        {"valid code, P2.10 low", true, 0xFFFFFFFF, true, true},
        {"CRP1, P2.10 low", true, FlashMemory::kCrp1, true, true},
        {"CRP2, P2.10 low", true, FlashMemory::kCrp2, true, true},
        {"CRP3 over valid code, P2.10 low", true, FlashMemory::kCrp3, true, false},
        {"CRP3 without valid code", false, FlashMemory::kCrp3, false, true},
        {"NO_ISP, P2.10 low", true, FlashMemory::kNoIsp, true, false},
        {"NO_ISP without valid code", false, FlashMemory::kNoIsp, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlashMemory flash = flash_with_valid_code(c.crp_word);
        if (!c.valid_code) {
            const uint8_t zero[4] = {0, 0, 0, 0};
            flash.program(FlashMemory::kChecksumAddress, zero, 4);
        }
        EXPECT_EQ(flash.holds_valid_code(), c.valid_code);
        const BootDecision d = boot_decision(flash, c.pin_low);
        EXPECT_EQ(d.isp, c.isp) << d.reason;
        if (!c.valid_code) {
            EXPECT_NE(d.reason.find("no valid code"), std::string::npos) << d.reason;
        }
    }
}

// ------------------------------------------------------------------ on the wire

// The ISP on the board's serial line, with a host that sends what it is
// given at set times at its own rate, as a serial program does.
std::string isp_answers(double baud, const std::vector<HostScript::Send> &sends, IspSession::Outcome *outcome = nullptr)
{
    FlashMemory flash;
    IspSession session(flash, CodeProtection::none, {}, baud, {});
    HostScript script;
    script.sends = sends;
    script.request_second_log = false;
    ScriptedHost host(script);
    session.set_host(host);
    const IspSession::Outcome o = session.run();
    if (outcome) *outcome = o;
    return host.received_text();
}

TEST(IspUart, SynchronisesOnAQuestionMarkAtTheHostsRate)
{
    for (const double baud : {1200.0, 9600.0, 38400.0, 57600.0, 115200.0, 230400.0}) {
        SCOPED_TRACE(baud);
        // Each reply a little after the ROM's answer has gone out.
        const double gap = 40 * 10 / baud;
        const std::string answers =
            isp_answers(baud, {{0.0, "?"}, {gap, "Synchronized\r\n"}, {2 * gap, "12000\r\n"}, {3 * gap, "J\r\n"}});
        EXPECT_EQ(answers, "Synchronized\r\nSynchronized\rOK\r\n\n12000\rOK\r\n\nJ\r0\r\n1192836935\r\n\n");
    }
}

TEST(IspUart, AnswersNothingButAQuestionMark)
{
    EXPECT_EQ(isp_answers(38400, {{0.0, "S"}, {0.01, "J\r\n"}, {0.02, "x"}}), "");
}

TEST(IspUart, HandsTheRamWrittenOverToTheCodeItGoesTo)
{
    const std::vector<uint8_t> code = pattern(8, 42);
    uint32_t sum = 0;
    for (uint8_t b : code) sum += b;
    const std::string buffer = std::to_string(kBuffer);
    const std::vector<HostScript::Send> sends = {
        {0.0, "?"},
        {0.01, "Synchronized\r\n"},
        {0.02, "12000\r\n"},
        {0.03, "U 23130\r\n"},
        {0.04, "W " + buffer + " 8\r\n"},
        {0.05, uu_line(code, 0, 8)},
        {0.06, std::to_string(sum) + "\r\n"},
        {0.07, "G " + buffer + " T\r\n"},
    };
    IspSession::Outcome outcome;
    const std::string answers = isp_answers(38400, sends, &outcome);
    ASSERT_EQ(outcome.end, IspSession::End::go) << answers;
    ASSERT_TRUE(outcome.start);
    EXPECT_EQ(outcome.start->pc, kBuffer);
    EXPECT_EQ(outcome.start->sp, IspRom::kStackTop);
    ASSERT_EQ(outcome.start->sram.size(), IspRom::kRamSize);
    for (size_t i = 0; i < code.size(); ++i) EXPECT_EQ(outcome.start->sram[kBuffer - kRam + i], code[i]);
    // G's answer was out before the ROM left (the LF after it is not echoed).
    EXPECT_EQ(answers.substr(answers.size() - 5), "T\r0\r\n");
}

}  // namespace
}  // namespace speedlab
