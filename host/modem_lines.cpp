#include "host/modem_lines.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "host/interrupt.h"

namespace speedlab::host {

namespace {

// The board's loop starts a few milliseconds after reset; the rest is room
// for a slow reset network and the adapter.
constexpr std::chrono::milliseconds start_up_margin{500};
// How often a wait looks for an interruption.
constexpr std::chrono::milliseconds pause_slice{50};

class TtyModemLines final : public ModemLines {
public:
    explicit TtyModemLines(int fd) : fd_(fd) {}

    int set(ModemLine line, bool asserted) override
    {
        const int bits = line == ModemLine::dtr ? TIOCM_DTR : TIOCM_RTS;
        for (;;) {
            if (::ioctl(fd_, asserted ? TIOCMBIS : TIOCMBIC, &bits) == 0) return 0;
            if (errno != EINTR) return errno;
        }
    }

private:
    int fd_;
};

}  // namespace

const char *line_name(ModemLine line) { return line == ModemLine::dtr ? "DTR" : "RTS"; }

std::unique_ptr<ModemLines> tty_modem_lines(int fd) { return std::make_unique<TtyModemLines>(fd); }

bool means_no_modem_lines(int error_number) { return error_number == ENOTTY || error_number == EINVAL; }

std::string ControlWiring::describe() const
{
    return std::string("reset on ") + line_name(reset_line()) + ", ISP entry on " + line_name(isp_line()) +
           ", each active while its line is " + (inverted ? "cleared" : "asserted");
}

int set_idle(ModemLines &lines, const ControlWiring &wiring)
{
    if (const int error = lines.set(wiring.isp_line(), wiring.asserted_for(false))) return error;
    return lines.set(wiring.reset_line(), wiring.asserted_for(false));
}

bool pause_unless_interrupted(std::chrono::milliseconds how_long)
{
    const auto end = std::chrono::steady_clock::now() + how_long;
    for (;;) {
        if (interrupt::requested()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, pause_slice));
    }
}

std::chrono::milliseconds run_after_reset(unsigned run_length_ms)
{
    return std::chrono::milliseconds(run_length_ms) + start_up_margin;
}

ResetResult reset_and_wait_out_run(ModemLines &lines, const ControlWiring &wiring, std::chrono::milliseconds run,
                                   const Pause &pause)
{
    ResetResult result;
    // ISP entry inactive before reset rises again: the boot ROM samples it
    // as the chip leaves reset.
    result.error_number = lines.set(wiring.isp_line(), wiring.asserted_for(false));
    if (result.error_number == 0) result.error_number = lines.set(wiring.reset_line(), wiring.asserted_for(true));
    if (result.error_number != 0) return result;
    const bool held = pause(reset_pulse);
    // Released even when interrupted: the board must not stay in reset.
    result.error_number = lines.set(wiring.reset_line(), wiring.asserted_for(false));
    if (!held) {
        result.interrupted = true;
        return result;
    }
    if (result.error_number != 0) return result;
    result.interrupted = !pause(run);
    return result;
}

}  // namespace speedlab::host
