/*
 * Plays the chip's serial boot loader in two layers. IspUart turns edges on rx into bytes and
 * hands each to IspRom, a state machine that gathers lines, runs them and queues text, which
 * IspUart fetches and drives onto tx. A session goes from rate measurement through the
 * Synchronized and crystal exchange to commands; W and R step into UU-encoded block transfers and
 * return, and a successful G ends it. Changing flash takes U once, then P on the sectors before
 * each C or E. boot_decision() tells separately whether a reset enters the loader.
 */
#include "isp_rom.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace speedlab {

namespace {

using namespace flash_layout;

constexpr uint32_t kCopyBoundary = 256;
constexpr uint32_t kCopySizes[] = {256, 512, 1024, 4096};
constexpr unsigned kSetBaudRates[] = {9600, 19200, 38400, 57600, 115200, 230400};
// A command line longer than this is cut there (the longest the ROM
// takes is a UU line of 61 characters).
constexpr size_t kLineLimit = 256;
// The boot code version J's neighbour K reports, minor first.
constexpr uint32_t kBootCodeMinor = 0, kBootCodeMajor = 1;
// N: the chip's serial number, four words; this board's is made up.
constexpr uint32_t kSerialNumber[] = {0x53504C42, 0x00004078, 0x00000001, 0x00000010};

std::string hex8(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// Decimal digits only, fitting 32 bits.
bool parse_decimal(const std::string &word, uint32_t &out)
{
    // Ten digits cannot overflow the 64-bit sum, so the range test after the loop is exact:
    // 4294967295 passes, 4294967296 does not. Leading zeros count towards the ten.
    if (word.empty() || word.size() > 10) return false;
    uint64_t v = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Zero becomes a backtick instead of a space, so an encoded line never holds blanks; uu_decode()
// takes either as 0.
char uu_char(uint32_t six_bits) { return six_bits == 0 ? '`' : static_cast<char>(0x20 + six_bits); }

// One UU-encoded line of up to 45 bytes, without its line end.
std::string uu_encode(const uint8_t *data, size_t n)
{
    std::string line(1, uu_char(static_cast<uint32_t>(n)));
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t b0 = data[i];
        // A short last group is padded with zero bytes and still gives four characters; the length
        // character tells the decoder how many bytes count. The bytes 43 61 74 (hex) split into
        // 16, 54, 5, 52 and encode as "#0V%T".
        const uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
        const uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
        const uint32_t group = b0 << 16 | b1 << 8 | b2;
        for (int shift = 18; shift >= 0; shift -= 6) line += uu_char((group >> shift) & 0x3Fu);
    }
    return line;
}

// The bytes of one UU-encoded line; false if it is not one.
bool uu_decode(const std::string &line, std::vector<uint8_t> &out)
{
    const auto value = [](char c, uint32_t &v) {
        if (c < 0x20 || c > 0x60) return false;
        // The mask folds 0x60, the backtick, from 0x40 to 0, the same value a space gives.
        v = static_cast<uint32_t>(c - 0x20) & 0x3Fu;
        return true;
    };
    uint32_t n = 0;
    if (line.empty() || !value(line[0], n)) return false;
    // Whole groups of four characters: n = 4 needs 8. Characters beyond them are ignored, while a
    // shorter line is refused.
    const size_t chars = 4 * ((n + 2) / 3);
    if (line.size() < 1 + chars) return false;
    out.clear();
    for (size_t g = 0; g < chars; g += 4) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            uint32_t v = 0;
            if (!value(line[1 + g + k], v)) return false;
            group = group << 6 | v;
        }
        // Stops at n bytes, which drops the padding of the last group: for n = 4 the second group
        // yields one byte.
        for (int shift = 16; shift >= 0 && out.size() < n; shift -= 8)
            out.push_back(static_cast<uint8_t>(group >> shift));
    }
    return true;
}

}  // namespace

// Decides in the order pin, then valid code, so a sampled low pin is the reason given even when
// the flash is invalid too. Without valid code the loader is entered whatever the protection
// level. The text for a normal start is empty unless the pin was low and ignored.
BootDecision boot_decision(const FlashMemory &flash, bool isp_pin_low)
{
    const bool valid = flash.holds_valid_code();
    const CodeProtection crp = flash.protection();
    // With NO_ISP, or CRP3 over valid code, the ROM does not look at P2.10.
    const bool pin_sampled = crp != CodeProtection::no_isp && !(crp == CodeProtection::crp3 && valid);
    if (isp_pin_low && pin_sampled) return {true, "P2.10 held low at reset"};
    if (!valid) {
        return {true, "no valid code in flash: vector words 0..7 sum to " + hex8(flash.vector_sum()) + ", not 0"};
    }
    return {false, isp_pin_low ? "P2.10 held low, but " + to_string(crp) + " keeps the ROM from sampling it" : ""};
}

// ---------------------------------------------------------------- the command handler

IspRom::IspRom(FlashMemory &flash, std::vector<uint8_t> ram, CodeProtection protection,
               std::function<void(const FlashMemory &)> flash_changed)
    : flash_(flash), ram_(std::move(ram)), protection_(protection), flash_changed_(std::move(flash_changed)),
      prepared_(kSectors, false)
{
    // Pads or cuts the given content to the full RAM size, since in_ram() checks ranges against
    // kRamSize and the commands then index ram_ directly.
    ram_.resize(kRamSize, 0);
}

// Called by IspUart once it has measured a '?'. Any state but autobaud ignores it, so a session
// under way cannot be restarted from here.
void IspRom::synchronised()
{
    if (state_ != State::autobaud) return;
    output_ += "Synchronized\r\n";
    state_ = State::sync_reply;
    line_.clear();
}

// Hands over the queued text and leaves the queue empty, so each byte is sent once.
std::string IspRom::take_output()
{
    std::string out;
    out.swap(output_);
    return out;
}

std::optional<IspRom::LineChange> IspRom::take_line_change()
{
    std::optional<LineChange> change;
    change.swap(line_change_);
    return change;
}

// Echo comes before the line is run, so the echoed CR precedes the answer. With "J\r\n" the LF
// arrives after the command has run; its echo follows the answer, and the empty line it ends is
// dropped.
void IspRom::receive(uint8_t byte)
{
    if (state_ == State::autobaud || state_ == State::gone) return;
    if (echo_) output_ += static_cast<char>(byte);
    // A line ends at CR or LF; the empty lines between them are nothing.
    if (byte == '\r' || byte == '\n') {
        if (line_.empty()) return;
        std::string line;
        line.swap(line_);
        on_line(line);
        return;
    }
    if (line_.size() < kLineLimit) line_ += static_cast<char>(byte);
}

void IspRom::on_line(const std::string &line)
{
    switch (state_) {
    case State::sync_reply:
        if (line == "Synchronized") {
            output_ += "OK\r\n";
            state_ = State::crystal;
        } else {
            // Not synchronised: the ROM measures the next '?'.
            state_ = State::autobaud;
        }
        break;
    case State::crystal: {
        // The crystal's frequency in kHz; the ROM runs on its internal
        // oscillator and takes the number only as the end of the set-up.
        uint32_t khz = 0;
        // Anything but a decimal number gets no answer and leaves the state at crystal, so the
        // host can simply send the number again.
        if (parse_decimal(line, khz)) {
            output_ += "OK\r\n";
            state_ = State::command;
        }
        break;
    }
    case State::command: command(line); break;
    case State::write_data: data_line(line); break;
    case State::read_reply: read_reply(line); break;
    case State::autobaud:
    case State::gone: break;
    }
}

void IspRom::answer(unsigned code) { output_ += std::to_string(code) + "\r\n"; }

void IspRom::answer_values(const std::vector<uint32_t> &values)
{
    for (uint32_t v : values) output_ += std::to_string(v) + "\r\n";
}

// Splits the line, parses the arguments, lets one handler check and act, then queues the return
// code and any details. Handlers queue no text themselves, which keeps the code ahead of
// everything the command produces.
void IspRom::command(const std::string &line)
{
    const std::vector<std::string> words = split_words(line);
    if (words.empty()) return;
    const std::string &name = words[0];
    // G takes a mode letter after its address; every other argument is a
    // decimal number.
    const size_t numbers = name == "G" && words.size() == 3 ? 1 : words.size() - 1;
    std::vector<uint32_t> args;
    bool numeric = true;
    for (size_t i = 1; i <= numbers; ++i) {
        uint32_t v = 0;
        // A word that does not parse still adds a 0, keeping the positions in args; numeric then
        // stays false and no handler sees that 0.
        numeric = numeric && parse_decimal(words[i], v);
        args.push_back(v);
    }
    // Tested before each handler runs, so handlers may index args up to n - 1 without checking its
    // size.
    const auto takes = [&](size_t n) { return numeric && words.size() == n + 1; };
    std::vector<uint32_t> details;
    unsigned code = INVALID_COMMAND;
    if (name.size() != 1) {
        code = INVALID_COMMAND;
    } else if (name == "J" || name == "K" || name == "N") {
        code = takes(0) ? CMD_SUCCESS : PARAM_ERROR;
        if (code == CMD_SUCCESS && name == "J") details = {kPartId};
        if (code == CMD_SUCCESS && name == "K") details = {kBootCodeMinor, kBootCodeMajor};
        if (code == CMD_SUCCESS && name == "N") details.assign(std::begin(kSerialNumber), std::end(kSerialNumber));
    } else if (name == "U") {
        code = takes(1) ? unlock(args) : PARAM_ERROR;
    } else if (name == "B") {
        code = takes(2) ? set_baud(args) : PARAM_ERROR;
    } else if (name == "A") {
        code = takes(1) ? set_echo(args) : PARAM_ERROR;
    } else if (name == "W") {
        code = takes(2) ? write_to_ram(args) : PARAM_ERROR;
    } else if (name == "R") {
        code = takes(2) ? read_memory(args) : PARAM_ERROR;
    } else if (name == "P") {
        code = takes(2) ? prepare(args) : PARAM_ERROR;
    } else if (name == "C") {
        code = takes(3) ? copy_to_flash(args) : PARAM_ERROR;
    } else if (name == "E") {
        code = takes(2) ? erase(args) : PARAM_ERROR;
    } else if (name == "I") {
        code = takes(2) ? blank_check(args, details) : PARAM_ERROR;
    } else if (name == "M") {
        code = takes(3) ? compare(args, details) : PARAM_ERROR;
    } else if (name == "G") {
        code = numeric && words.size() == 3 ? go_to(args, words[2]) : PARAM_ERROR;
    }
    answer(code);
    answer_values(details);
    if (code != CMD_SUCCESS) return;
    // The data must follow the return code, so read_memory() only records the range and the first
    // block is queued here.
    if (name == "R") send_read_block();
    if (name == "G") state_ = State::gone;
}

unsigned IspRom::unlock(const std::vector<uint32_t> &args)
{
    if (args[0] != kUnlockCode) return INVALID_CODE;
    unlocked_ = true;
    return CMD_SUCCESS;
}

unsigned IspRom::set_baud(const std::vector<uint32_t> &args)
{
    if (std::find(std::begin(kSetBaudRates), std::end(kSetBaudRates), args[0]) == std::end(kSetBaudRates)) {
        return INVALID_BAUD_RATE;
    }
    if (args[1] != 1 && args[1] != 2) return INVALID_STOP_BIT;
    // Only noted here; IspUart::send() applies it after driving the answer, which therefore still
    // goes out at the old rate.
    line_change_ = LineChange{args[0], args[1]};
    return CMD_SUCCESS;
}

unsigned IspRom::set_echo(const std::vector<uint32_t> &args)
{
    if (args[0] > 1) return PARAM_ERROR;
    echo_ = args[0] == 1;
    return CMD_SUCCESS;
}

// Checks the range and sets up an empty block; the data arrives as later lines through
// data_line(). The order of the checks decides which code a host sees when several things are
// wrong, as in the other handlers.
unsigned IspRom::write_to_ram(const std::vector<uint32_t> &args)
{
    const uint32_t start = args[0], count = args[1];
    if (protection_ == CodeProtection::crp2 || protection_ == CodeProtection::crp3) {
        return CODE_READ_PROTECTION_ENABLED;
    }
    if (protection_ == CodeProtection::crp1 && start < kRomRamLowEnd) return CODE_READ_PROTECTION_ENABLED;
    if (start % 4 != 0) return ADDR_ERROR;
    if (count % 4 != 0) return COUNT_ERROR;
    if (!in_ram(start, count) || in_rom_ram(start, count)) return ADDR_NOT_MAPPED;
    transfer_address_ = start;
    transfer_left_ = count;
    block_.clear();
    block_lines_ = 0;
    block_sum_ = 0;
    block_damaged_ = false;
    // With a count of 0 no data lines follow, so the next line has to be read as a command.
    if (count > 0) state_ = State::write_data;
    return CMD_SUCCESS;
}

// CRP1, CRP2 and CRP3 all refuse reads; NO_ISP does not. Unlike W, it accepts the RAM the ROM
// itself uses.
unsigned IspRom::read_memory(const std::vector<uint32_t> &args)
{
    const uint32_t start = args[0], count = args[1];
    if (protection_ != CodeProtection::none && protection_ != CodeProtection::no_isp) {
        return CODE_READ_PROTECTION_ENABLED;
    }
    if (start % 4 != 0) return ADDR_ERROR;
    if (count % 4 != 0) return COUNT_ERROR;
    if (!in_ram(start, count) && !in_flash(start, count)) return ADDR_NOT_MAPPED;
    transfer_address_ = start;
    transfer_left_ = count;
    return CMD_SUCCESS;
}

unsigned IspRom::prepare(const std::vector<uint32_t> &args)
{
    if (args[0] >= kSectors || args[1] >= kSectors || args[1] < args[0]) return INVALID_SECTOR;
    // Marks add up over several P commands and last until the next successful copy or erase.
    for (uint32_t s = args[0]; s <= args[1]; ++s) prepared_[s] = true;
    return CMD_SUCCESS;
}

unsigned IspRom::copy_to_flash(const std::vector<uint32_t> &args)
{
    const uint32_t dst = args[0], src = args[1], count = args[2];
    if (protection_ == CodeProtection::crp2 || protection_ == CodeProtection::crp3) {
        return CODE_READ_PROTECTION_ENABLED;
    }
    // Under CRP1 the whole of sector 0 is closed to copies, and with it the protection word at
    // 0x2FC.
    if (protection_ == CodeProtection::crp1 && dst < sector_start(1)) return CODE_READ_PROTECTION_ENABLED;
    if (!unlocked_) return CMD_LOCKED;
    if (dst % kCopyBoundary != 0) return DST_ADDR_ERROR;
    if (src % 4 != 0) return SRC_ADDR_ERROR;
    if (std::find(std::begin(kCopySizes), std::end(kCopySizes), count) == std::end(kCopySizes)) return COUNT_ERROR;
    if (!in_flash(dst, count)) return DST_ADDR_NOT_MAPPED;
    if (!in_ram(src, count)) return SRC_ADDR_NOT_MAPPED;
    // A copy can straddle two sectors, and both must be prepared: 512 bytes to 0xF00 end at
    // 0x10FF, in sector 1. The tests above matter here, as sector_of() needs an address inside
    // flash and count must not be 0.
    const unsigned first = sector_of(dst), last = sector_of(dst + count - 1);
    for (unsigned s = first; s <= last; ++s) {
        if (!prepared_[s]) return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
    }
    flash_.program(dst, &ram_[src - kRamBase], count);
    // A write or an erase protects every sector again.
    std::fill(prepared_.begin(), prepared_.end(), false);
    // Runs after the bytes are in place, so the callback sees the new content; it may be empty.
    if (flash_changed_) flash_changed_(flash_);
    return CMD_SUCCESS;
}

// Under CRP2 and CRP3 only the full range 0..29 is accepted. CRP1 also lets through ranges that
// leave out sector 0: 1..5 passes, 0..5 is refused, 0..29 passes.
unsigned IspRom::erase(const std::vector<uint32_t> &args)
{
    const uint32_t first = args[0], last = args[1];
    const bool whole_chip = first == 0 && last == kSectors - 1;
    if ((protection_ == CodeProtection::crp2 || protection_ == CodeProtection::crp3) && !whole_chip) {
        return CODE_READ_PROTECTION_ENABLED;
    }
    if (protection_ == CodeProtection::crp1 && first == 0 && !whole_chip) return CODE_READ_PROTECTION_ENABLED;
    if (!unlocked_) return CMD_LOCKED;
    if (first >= kSectors || last >= kSectors || last < first) return INVALID_SECTOR;
    for (uint32_t s = first; s <= last; ++s) {
        if (!prepared_[s]) return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
    }
    flash_.erase(first, last);
    std::fill(prepared_.begin(), prepared_.end(), false);
    if (flash_changed_) flash_changed_(flash_);
    return CMD_SUCCESS;
}

unsigned IspRom::blank_check(const std::vector<uint32_t> &args, std::vector<uint32_t> &details)
{
    const uint32_t first = args[0], last = args[1];
    if (first >= kSectors || last >= kSectors || last < first) return INVALID_SECTOR;
    const uint32_t begin = sector_start(first), end = sector_start(last + 1);
    for (uint32_t a = begin; a < end; a += 4) {
        const uint32_t w = flash_.word(a);
        if (w != 0xFFFFFFFFu) {
            // The offset counts from the start of the first sector asked for, not from address 0:
            // a word at 0x2010 found while checking from sector 2 is reported as 16.
            details = {a - begin, w};
            return SECTOR_NOT_BLANK;
        }
    }
    return CMD_SUCCESS;
}

unsigned IspRom::compare(const std::vector<uint32_t> &args, std::vector<uint32_t> &details)
{
    const uint32_t a = args[0], b = args[1], count = args[2];
    if (protection_ != CodeProtection::none && protection_ != CodeProtection::no_isp) {
        return CODE_READ_PROTECTION_ENABLED;
    }
    if (a % 4 != 0 || b % 4 != 0) return ADDR_ERROR;
    if (count % 4 != 0) return COUNT_ERROR;
    // Each range must lie wholly in RAM or wholly in flash, which byte_at() relies on; the two may
    // be in different memories.
    const auto mapped = [this, count](uint32_t at) { return in_ram(at, count) || in_flash(at, count); };
    if (!mapped(a) || !mapped(b)) return ADDR_NOT_MAPPED;
    for (uint32_t i = 0; i < count; i += 4) {
        bool same = true;
        for (uint32_t k = 0; k < 4; ++k) same = same && byte_at(a + i + k) == byte_at(b + i + k);
        if (!same) {
            // The offset of the first differing word, not byte: a difference at byte 6 is reported
            // as 4.
            details = {i};
            return COMPARE_ERROR;
        }
    }
    return CMD_SUCCESS;
}

unsigned IspRom::go_to(const std::vector<uint32_t> &args, const std::string &mode)
{
    const uint32_t address = args[0];
    if (protection_ == CodeProtection::crp2 || protection_ == CodeProtection::crp3) {
        return CODE_READ_PROTECTION_ENABLED;
    }
    if (!unlocked_) return CMD_LOCKED;
    // The Cortex-M4 runs Thumb code only.
    if (mode != "T") return PARAM_ERROR;
    if (address % 4 != 0) return ADDR_ERROR;
    if (!in_flash(address, 4) && !(in_ram(address, 4) && !in_rom_ram(address, 4))) return ADDR_NOT_MAPPED;
    // Records the target only. command() moves to State::gone after queuing the answer, and
    // IspUart still sends that answer before its loop sees go() and stops.
    go_ = Go{address, kStackTop};
    return CMD_SUCCESS;
}

// ---------------------------------------------------------------- UU-encoded transfers

void IspRom::data_line(const std::string &line)
{
    // A block ends after kLinesPerBlock lines or once it holds all the bytes left, whichever comes
    // first; the line after that is its checksum.
    const bool block_complete = block_lines_ == kLinesPerBlock || block_.size() >= transfer_left_;
    if (block_complete) {
        checksum_line(line);
        return;
    }
    std::vector<uint8_t> bytes;
    // The damage is remembered, not answered: the host gets no reply before the checksum line, and
    // the bad line still counts as one of the block's lines.
    if (!uu_decode(line, bytes)) block_damaged_ = true;
    const size_t room = transfer_left_ - block_.size();
    // Cuts off what a line decodes to beyond the requested count, so the later copy stays inside
    // the range write_to_ram() checked. The sum covers the kept bytes only.
    if (bytes.size() > room) bytes.resize(room);
    for (uint8_t b : bytes) block_sum_ += b;
    block_.insert(block_.end(), bytes.begin(), bytes.end());
    ++block_lines_;
}

// RAM is written only when the block decoded cleanly and its sum matches. On a mismatch the
// address and the count left stay put, so the repeated block goes to the same place.
void IspRom::checksum_line(const std::string &line)
{
    uint32_t sum = 0;
    if (!block_damaged_ && parse_decimal(line, sum) && sum == block_sum_) {
        std::copy(block_.begin(), block_.end(), ram_.begin() + (transfer_address_ - kRamBase));
        transfer_address_ += static_cast<uint32_t>(block_.size());
        transfer_left_ -= static_cast<uint32_t>(block_.size());
        output_ += "OK\r\n";
        if (transfer_left_ == 0) state_ = State::command;
    } else {
        // The block is dropped; the host sends it again.
        output_ += "RESEND\r\n";
    }
    block_.clear();
    block_lines_ = 0;
    block_sum_ = 0;
    block_damaged_ = false;
}

// Builds the block at transfer_address_ afresh on each call without moving on; only read_reply()
// advances. A repeat therefore needs no stored copy of the lines.
void IspRom::send_read_block()
{
    const uint32_t block = std::min(transfer_left_, kLineBytes * kLinesPerBlock);
    // Reached after the last block's "OK", or at once for a count of 0; either way nothing more is
    // sent and commands are taken again.
    if (block == 0) {
        state_ = State::command;
        return;
    }
    std::vector<uint8_t> bytes(block);
    for (uint32_t i = 0; i < block; ++i) bytes[i] = byte_at(transfer_address_ + i);
    uint32_t sum = 0;
    for (uint8_t b : bytes) sum += b;
    for (uint32_t at = 0; at < block; at += kLineBytes) {
        output_ += uu_encode(&bytes[at], std::min(kLineBytes, block - at)) + "\r\n";
    }
    output_ += std::to_string(sum) + "\r\n";
    state_ = State::read_reply;
}

void IspRom::read_reply(const std::string &line)
{
    // "OK" takes the next block; anything else ("RESEND") the same again.
    if (line == "OK") {
        // Must work out the same size as send_read_block() did, or bytes would be skipped or sent
        // twice.
        const uint32_t block = std::min(transfer_left_, kLineBytes * kLinesPerBlock);
        transfer_address_ += block;
        transfer_left_ -= block;
    }
    send_read_block();
}

// Compares by subtraction because address + n could wrap in 32 bits: a count of 0xFFFFFFFC would
// otherwise seem to end inside RAM. An empty range right at the end of RAM passes.
bool IspRom::in_ram(uint32_t address, uint32_t n) const
{
    return address >= kRamBase && address - kRamBase <= kRamSize && n <= kRamSize - (address - kRamBase);
}

bool IspRom::in_flash(uint32_t address, uint32_t n) const { return address <= kSize && n <= kSize - address; }

// True if the range overlaps either piece of RAM the ROM keeps for itself, one at the bottom and
// one at the top. The 64-bit end cannot wrap, and it is exclusive: a range that stops exactly at
// kRomRamHighStart does not overlap.
bool IspRom::in_rom_ram(uint32_t address, uint32_t n) const
{
    const uint64_t end = uint64_t(address) + n;
    return (address < kRomRamLowEnd && end > kRamBase) || (end > kRomRamHighStart && address < kRamBase + kRamSize);
}

// Callers have passed the address through in_ram() or in_flash() first; there is no range check
// here.
uint8_t IspRom::byte_at(uint32_t address) const
{
    return address >= kRamBase ? ram_[address - kRamBase] : flash_.bytes()[address];
}

// ---------------------------------------------------------------- UART0 under the ROM

IspUart::IspUart(const Clock &clock, SerialLine &tx, const SerialLine &rx, IspRom &rom)
    : clock_(clock), tx_(tx), rx_(rx), rom_(rom)
{
}

BitClock IspUart::bit_clock() const { return BitClock::in_seconds(clock_, 1.0 / baud_); }

// '?' is 0x3F, sent low bit first: a low start bit, six ones, two zeros, then the high stop bit.
// Its four edges thus lie at 0, 1, 7 and 9 bit times, and the last one ends the measurement.
// Returns kNever while any of them is missing.
Cycle IspUart::autobaud_frame_end() const
{
    const Cycle start = rx_.falling_edge_from(scan_from_);
    if (start == kNever) return kNever;
    const Cycle first_one = rx_.rising_edge_from(start);
    if (first_one == kNever) return kNever;
    const Cycle first_zero = rx_.falling_edge_from(first_one);
    if (first_zero == kNever) return kNever;
    return rx_.rising_edge_from(first_zero);
}

// Nothing happens after a go; before that it is the end of the next '?' candidate or of the next
// frame, depending on the ROM's state. advance_to() acts at these same cycles.
Cycle IspUart::next_event() const
{
    if (rom_.go()) return kNever;
    if (rom_.measuring_rate()) return autobaud_frame_end();
    return receiver_.next_completion(rx_, bit_clock(), FrameFormat{});
}

Cycle IspUart::receive_horizon() const { return rom_.measuring_rate() ? scan_from_ : receiver_.scan_from(); }

// Needs all four edges on the line, so advance_to() calls it only after autobaud_frame_end() has
// given a cycle.
void IspUart::measure()
{
    const Cycle start = rx_.falling_edge_from(scan_from_);
    const Cycle first_one = rx_.rising_edge_from(start);
    const Cycle first_zero = rx_.falling_edge_from(first_one);
    const Cycle stop = rx_.rising_edge_from(first_zero);
    const double t0 = clock_.seconds_at(start);
    // Start edge to stop edge is nine bits. At 9600 baud that is 937.5 us, so the inner edges must
    // fall within half a bit of 104.2 us and 729.2 us. A 'U', with edges at 0, 1, 2 and 3 bits,
    // gives a third of the true bit and fails.
    const double bit = (clock_.seconds_at(stop) - t0) / 9.0;
    const bool question_mark = std::fabs(clock_.seconds_at(first_one) - t0 - bit) < bit / 2 &&
                               std::fabs(clock_.seconds_at(first_zero) - t0 - 7 * bit) < bit / 2;
    if (!question_mark || !(bit > 0)) {
        // Not a '?': the next falling edge may start one.
        scan_from_ = first_one;
        return;
    }
    // The measured rate is used as it is, not rounded to a standard one. It must be set before
    // send(), which times the "Synchronized" text by it.
    baud_ = 1.0 / bit;
    scan_from_ = stop;
    // Starts reception at the stop bit, so the '?' itself is not received as a byte.
    receiver_.restart_at(stop);
    rom_.synchronised();
    send(stop);
}

void IspUart::advance_to(Cycle now)
{
    while (!rom_.go()) {
        if (rom_.measuring_rate()) {
            const Cycle end = autobaud_frame_end();
            if (end == kNever || end > now) return;
            measure();
            continue;
        }
        // One frame at a time: the ROM may fall back to measuring after any.
        const BitClock clock = bit_clock();
        // The bit clock is taken anew for each frame, because the frame before may have been a B
        // command that changed the rate.
        const Cycle done = receiver_.next_completion(rx_, clock, FrameFormat{});
        if (done == kNever || done > now) return;
        receiver_.advance_to(done, rx_, clock, FrameFormat{}, [this](const ReceivedByte &b) {
            rom_.receive(b.value);
            send(b.cycle);
        });
        // After a failed Synchronized reply the edge search resumes where the receiver stopped;
        // from the old position it would measure edges already used.
        if (rom_.measuring_rate()) scan_from_ = receiver_.scan_from();
    }
}

void IspUart::send(Cycle at)
{
    const std::string out = rom_.take_output();
    if (!out.empty()) {
        const BitClock clock = bit_clock();
        for (char c : out) {
            // Characters go out back to back, and a new answer waits for the end of one still
            // being sent.
            const Cycle start = std::max(at, tx_free_);
            tx_free_ = drive_frame(tx_, clock.from(start), frame_levels(static_cast<uint8_t>(c), tx_format_));
        }
    }
    // B's new rate is in force from the end of its answer.
    if (const std::optional<IspRom::LineChange> change = rom_.take_line_change()) {
        baud_ = change->baud;
        tx_format_.stop_bits = change->stop_bits;
        // Drops whatever the host sent before the answer was out, since it would be decoded at the
        // wrong rate. The stop bits affect sending only; reception keeps the default frame.
        receiver_.restart_at(tx_free_);
    }
}

}  // namespace speedlab
