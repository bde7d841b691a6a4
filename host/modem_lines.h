// A serial port's modem control outputs, DTR and RTS, and the board's reset
// and ISP-entry inputs wired to them as lpc21isp's -control wires them:
// reset on DTR, ISP entry (P2.10 low at reset) on RTS, each input active
// while its line is asserted (-controlswap exchanges the lines,
// -controlinv makes a cleared line the active one).
//
// Linux asserts both lines when a port is opened, in the open itself,
// before the program that opens it can do anything: on a board wired so,
// the open holds it in reset with ISP entry active until the lines are
// changed. The tool puts them to their idle state at once and keeps them
// there after it closes the port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace speedlab::host {

enum class ModemLine { dtr, rts };

// "DTR", "RTS".
const char *line_name(ModemLine line);

// The driver calls for the lines: what the tool asks of a port goes
// through here, so that it can be recorded where no port has the lines.
class ModemLines {
public:
    virtual ~ModemLines() = default;
    // Asserts (TIOCMBIS) or clears (TIOCMBIC) one line: 0, or the error
    // number of the driver's refusal.
    virtual int set(ModemLine line, bool asserted) = 0;
};

// The tty driver's lines of an open device; fd stays the caller's.
std::unique_ptr<ModemLines> tty_modem_lines(int fd);

using ModemLinesMaker = std::function<std::unique_ptr<ModemLines>(int fd)>;

// Whether a refusal means that the port has no modem lines at all, as a
// pseudo-terminal has none (ENOTTY; EINVAL from some drivers and older
// kernels).
bool means_no_modem_lines(int error_number);

// Which line carries which input, and which level makes an input active.
struct ControlWiring {
    bool swapped = false;   // lpc21isp's -controlswap: reset on RTS, ISP entry on DTR
    bool inverted = false;  // lpc21isp's -controlinv: an input is active while its line is cleared

    ModemLine reset_line() const { return swapped ? ModemLine::rts : ModemLine::dtr; }
    ModemLine isp_line() const { return swapped ? ModemLine::dtr : ModemLine::rts; }
    // The line's level (true: asserted) that makes its input active or not.
    bool asserted_for(bool active) const { return active != inverted; }
    // "reset on DTR, ISP entry on RTS, each active while its line is asserted".
    std::string describe() const;
};

// Both inputs inactive, ISP entry first: a board that the open holds in
// reset with ISP entry active then starts its own code, not the boot ROM's
// ISP. 0, or the first refusal's error number.
int set_idle(ModemLines &lines, const ControlWiring &wiring);

// Waits as long as it is given; false when the user interrupted the wait.
using Pause = std::function<bool(std::chrono::milliseconds)>;

// A wait in slices, cut short by Ctrl-C or SIGTERM (interrupt.h).
bool pause_unless_interrupted(std::chrono::milliseconds how_long);

// How long reset is held: as long as lpc21isp holds it, far longer than the
// RC network on a board's reset pin takes to discharge.
constexpr std::chrono::milliseconds reset_pulse{200};

// From the end of the reset pulse to the board's end of run: the run itself
// and a margin for the start-up before it (boot ROM, clocks, a slow RC on
// the reset pin) and for the adapter's latency.
std::chrono::milliseconds run_after_reset(unsigned run_length_ms);

struct ResetResult {
    int error_number = 0;  // the driver's refusal, 0 when none
    bool interrupted = false;
};

// Restarts the board's run: reset pulsed with ISP entry held inactive, so
// that the board boots its own code, then the run waited out.
ResetResult reset_and_wait_out_run(ModemLines &lines, const ControlWiring &wiring, std::chrono::milliseconds run,
                                   const Pause &pause);

}  // namespace speedlab::host
