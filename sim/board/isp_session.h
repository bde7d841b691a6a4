// The board while its boot ROM runs the UART ISP. No code runs on the core:
// the ROM's model (lpc4078/isp_rom.h) talks on UART0's pins with the host
// at the far end of the serial line, in virtual time that moves on from
// one byte on the line to the next, at the rate the ROM measured from the
// host's '?'. What the ROM erases and writes goes to the flash and is
// handed to `flash_changed` at once, to be kept; the answer waits for it,
// so keeping it must not wait for a disk (FlashSaver).
//
// The session ends when the ROM jumps to code with G (the board then runs
// it, see RomStart in board_options.h), when no host input can come any
// more, or when it is interrupted.
#pragma once

#include <functional>
#include <optional>

#include "board/board_options.h"
#include "core/clock.h"
#include "link/host_port.h"
#include "lpc4078/flash_memory.h"
#include "lpc4078/isp_rom.h"
#include "wire/serial_line.h"

namespace speedlab {

class IspSession final {
public:
    enum class End { go, no_host, interrupted };
    struct Outcome {
        End end = End::no_host;
        // With End::go: where the core starts, on the ROM's stack and SRAM.
        std::optional<RomStart> start;
        double seconds = 0.0;  // virtual time in the ISP
    };

    // `protection` is the CRP level the ROM read at reset.
    IspSession(FlashMemory &flash, CodeProtection protection, std::function<void(const FlashMemory &)> flash_changed,
               double host_baud, std::function<bool()> interrupted);
    IspSession(const IspSession &) = delete;
    IspSession &operator=(const IspSession &) = delete;

    // The far end of the line; it must outlive the session's run().
    void set_host(HostBehaviour &host);
    Outcome run();

    const IspRom &rom() const { return rom_; }
    // The rate the ROM took from the host's '?'; 0 before it synchronised.
    double rom_baud() const { return uart_.baud(); }

private:
    void sync_serial(Cycle now);
    Outcome finish(End end);

    Clock clock_;  // the ROM runs on the internal 12 MHz oscillator
    SerialLine board_tx_, board_rx_;
    IspRom rom_;
    IspUart uart_;
    HostPort host_port_;
    HostBehaviour *host_ = nullptr;
    std::function<bool()> interrupted_;
};

}  // namespace speedlab
