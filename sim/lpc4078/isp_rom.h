// The LPC4078's boot ROM: what it decides at reset, and its UART in-system
// programming (ISP) command handler, as a native model of what a host sees
// on UART0 (no ROM code runs on the core). isp-facts.md beside this file
// lists the facts it is built on and how sure each is.
//
//  - At reset the ROM enters the ISP when P2.10 is held low or when flash
//    holds no valid code; CRP3 (with valid code) and NO_ISP keep P2.10 from
//    being sampled.
//  - The host synchronises: '?' (the ROM measures its rate, IspUart below),
//    "Synchronized", the crystal in kHz; then commands, one per line,
//    answered with a return code. Echo is on until "A 0".
//  - W, C, E, G and the code read protection levels are refused as the
//    chip refuses them; data goes in UU-encoded lines with a checksum after
//    every 20 lines, "RESEND" when it does not match.
//  - Flash changes (E, C) go to a FlashMemory, and each is handed to
//    `flash_changed` once it is complete, so that it can be kept.
//  - The ROM keeps SRAM 0x10000000..0x100001FF and the top 288 bytes (its
//    stack and the flash programming's work area) for itself: W refuses
//    them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "lpc4078/flash_memory.h"
#include "wire/serial_line.h"

namespace speedlab {

// Why the ROM starts the ISP at reset, or why not.
struct BootDecision {
    bool isp = false;
    std::string reason;  // "P2.10 held low", "no valid code in flash (...)"; "" when the code runs
};

BootDecision boot_decision(const FlashMemory &flash, bool isp_pin_low);

class IspRom {
public:
    // The return codes, by the chip's names.
    enum ReturnCode : unsigned {
        CMD_SUCCESS = 0,
        INVALID_COMMAND = 1,
        SRC_ADDR_ERROR = 2,
        DST_ADDR_ERROR = 3,
        SRC_ADDR_NOT_MAPPED = 4,
        DST_ADDR_NOT_MAPPED = 5,
        COUNT_ERROR = 6,
        INVALID_SECTOR = 7,
        SECTOR_NOT_BLANK = 8,
        SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
        COMPARE_ERROR = 10,
        BUSY = 11,
        PARAM_ERROR = 12,
        ADDR_ERROR = 13,
        ADDR_NOT_MAPPED = 14,
        CMD_LOCKED = 15,
        INVALID_CODE = 16,
        INVALID_BAUD_RATE = 17,
        INVALID_STOP_BIT = 18,
        CODE_READ_PROTECTION_ENABLED = 19,
    };
    static constexpr uint32_t kPartId = 0x47193F47;  // LPC4078
    static constexpr uint32_t kUnlockCode = 23130;
    static constexpr uint32_t kRamBase = 0x10000000, kRamSize = 64 * 1024;
    // SRAM the ROM keeps for itself: its variables at the bottom, its
    // stack and the flash programming's work area at the top.
    static constexpr uint32_t kRomRamLowEnd = 0x10000200;
    static constexpr uint32_t kRomRamHighStart = kRamBase + kRamSize - 256 - 32;
    // Where the ROM's stack pointer stands when G jumps to user code.
    static constexpr uint32_t kStackTop = kRamBase + kRamSize - 32;
    // UU-encoded lines carry up to 45 bytes; a checksum follows every 20.
    static constexpr unsigned kLineBytes = 45, kLinesPerBlock = 20;

    // The ROM's jump to user code: the address, Thumb mode, on the ROM's stack.
    struct Go {
        uint32_t address;
        uint32_t sp;
    };
    // A new line rate asked for with B, in force once the answer is out.
    struct LineChange {
        unsigned baud;
        unsigned stop_bits;
    };

    // `ram` is the chip's SRAM at reset (kRamSize bytes); `protection` is
    // the CRP level read at reset, in force until the next one.
    IspRom(FlashMemory &flash, std::vector<uint8_t> ram, CodeProtection protection,
           std::function<void(const FlashMemory &)> flash_changed);

    // Before synchronisation the ROM only measures the line for a '?'.
    bool measuring_rate() const { return state_ == State::autobaud; }
    // The '?' was seen: the ROM answers "Synchronized".
    void synchronised();
    // A byte received at the synchronised rate.
    void receive(uint8_t byte);
    // What the ROM has to send since the last call.
    std::string take_output();
    std::optional<LineChange> take_line_change();
    // Set once G has been answered: the ROM has left for user code.
    const std::optional<Go> &go() const { return go_; }

    bool echo() const { return echo_; }
    bool unlocked() const { return unlocked_; }
    const std::vector<uint8_t> &ram() const { return ram_; }
    const FlashMemory &flash() const { return flash_; }

private:
    enum class State { autobaud, sync_reply, crystal, command, write_data, read_reply, gone };

    void on_line(const std::string &line);
    void command(const std::string &line);
    void answer(unsigned code);
    void answer_values(const std::vector<uint32_t> &values);

    unsigned unlock(const std::vector<uint32_t> &args);
    unsigned set_baud(const std::vector<uint32_t> &args);
    unsigned set_echo(const std::vector<uint32_t> &args);
    unsigned write_to_ram(const std::vector<uint32_t> &args);
    unsigned read_memory(const std::vector<uint32_t> &args);
    unsigned prepare(const std::vector<uint32_t> &args);
    unsigned copy_to_flash(const std::vector<uint32_t> &args);
    unsigned erase(const std::vector<uint32_t> &args);
    unsigned blank_check(const std::vector<uint32_t> &args, std::vector<uint32_t> &details);
    unsigned compare(const std::vector<uint32_t> &args, std::vector<uint32_t> &details);
    unsigned go_to(const std::vector<uint32_t> &args, const std::string &mode);

    void data_line(const std::string &line);
    void checksum_line(const std::string &line);
    void send_read_block();
    void read_reply(const std::string &line);

    bool in_ram(uint32_t address, uint32_t n) const;
    bool in_flash(uint32_t address, uint32_t n) const;
    bool in_rom_ram(uint32_t address, uint32_t n) const;
    uint8_t byte_at(uint32_t address) const;

    FlashMemory &flash_;
    std::vector<uint8_t> ram_;
    CodeProtection protection_;
    std::function<void(const FlashMemory &)> flash_changed_;

    State state_ = State::autobaud;
    std::string line_;
    std::string output_;
    bool echo_ = true;
    bool unlocked_ = false;
    std::vector<bool> prepared_;
    std::optional<LineChange> line_change_;
    std::optional<Go> go_;

    // A transfer in progress (W in, R out): where the current block of up
    // to 20 lines starts, and how much is left from there.
    uint32_t transfer_address_ = 0;
    uint32_t transfer_left_ = 0;
    std::vector<uint8_t> block_;
    unsigned block_lines_ = 0;
    uint32_t block_sum_ = 0;
    bool block_damaged_ = false;
};

// UART0 as the ROM drives it: before synchronisation it watches the RX
// line for the edges of a '?' (0x3F: start bit, six ones, two zeros, stop
// bit) and takes the host's rate from them; then it receives 8N1 frames at
// that rate and sends the ROM's answers back to back.
class IspUart {
public:
    IspUart(const Clock &clock, SerialLine &tx, const SerialLine &rx, IspRom &rom);

    // The next moment something arrives for the ROM; kNever if nothing is
    // on its way.
    Cycle next_event() const;
    // Takes in everything that has arrived by `now` and puts the answers
    // on the TX line.
    void advance_to(Cycle now);
    // The receiver will not look at the line before this cycle again.
    Cycle receive_horizon() const;
    // The cycle at which the last answer queued so far has been sent.
    Cycle transmit_end() const { return tx_free_; }
    // The rate measured from the host's '?'; 0 before.
    double baud() const { return baud_; }

private:
    // The '?' frame that starts at the first falling edge from scan_from_,
    // if all of it is on the line: the cycle its stop bit begins.
    Cycle autobaud_frame_end() const;
    void measure();
    void send(Cycle at);
    BitClock bit_clock() const;

    const Clock &clock_;
    SerialLine &tx_;
    const SerialLine &rx_;
    IspRom &rom_;
    SerialReceiver receiver_;
    Cycle scan_from_ = 0;
    Cycle tx_free_ = 0;
    double baud_ = 0.0;
    FrameFormat tx_format_;
};

}  // namespace speedlab
