/*
 * Runs the boot ROM's serial session as a loop over virtual time. Each round of run() polls the
 * host, brings both ends of the line up to the present, and then moves the clock to the next event
 * of either side. set_host() has to come before run(), which throws without a host.
 */
#include "isp_session.h"

#include <algorithm>
#include <stdexcept>

#include "board/memory_bus.h"

namespace speedlab {

IspSession::IspSession(FlashMemory &flash, CodeProtection protection,
                       std::function<void(const FlashMemory &)> flash_changed, double host_baud,
                       std::function<bool()> interrupted)
    : rom_(flash, std::vector<uint8_t>(memory_map::kSramSize, memory_map::kSramPattern), protection,
           std::move(flash_changed)),
      uart_(clock_, board_tx_, board_rx_, rom_), host_port_(clock_, board_rx_, board_tx_, host_baud),
      interrupted_(std::move(interrupted))
{
    // finish() passes the ROM's RAM on as the memory the core starts with, so the two layouts have
    // to agree.
    static_assert(IspRom::kRamBase == memory_map::kSramBase && IspRom::kRamSize == memory_map::kSramSize,
                  "the ROM's RAM is the board's SRAM");
    static_assert(flash_layout::kSize == memory_map::kFlashSize, "the ROM's flash is the board's");
}

void IspSession::set_host(HostBehaviour &host)
{
    host_ = &host;
    host.attach(host_port_, clock_);
}

void IspSession::sync_serial(Cycle now)
{
    // Each transmitter before the receiver that listens to it; the ROM
    // answers what it received at once.
    do {
        host_port_.transmit_until(now);
        uart_.advance_to(now);
        host_port_.receive_until(now);
    } while (host_port_.next_transmit_start() <= now);
    // Each line is trimmed only as far as its own listener has read: the host port listens to
    // board_tx_, the ROM's UART to board_rx_.
    board_tx_.forget_before(host_port_.receive_horizon());
    board_rx_.forget_before(uart_.receive_horizon());
}

IspSession::Outcome IspSession::finish(End end)
{
    Outcome o;
    o.end = end;
    o.seconds = clock_.seconds();
    if (end == End::go) o.start = RomStart{rom_.go()->address, rom_.go()->sp, rom_.ram()};
    return o;
}

IspSession::Outcome IspSession::run()
{
    if (host_ == nullptr) throw std::logic_error("an ISP session needs a host on the line");
    while (!(interrupted_ && interrupted_())) {
        const Cycle now = clock_.now();
        host_->poll(now);
        sync_serial(now);
        // G's answer is out: the ROM has left for the code.
        if (rom_.go() && now >= uart_.transmit_end()) {
            // The sync above may just have delivered the last bytes of the answer; one more poll
            // lets the host see them before the session ends.
            host_->poll(now);
            return finish(End::go);
        }
        Cycle next = std::min(host_port_.next_event(), uart_.next_event());
        if (rom_.go()) next = std::min(next, uart_.transmit_end());
        // The clock stands still during this wait, so the time the host takes here adds nothing to
        // the session's virtual seconds.
        if (next == kNever) {
            // Nothing is on the line: the ROM waits for the host.
            if (host_->wait_for_input(now)) continue;
            return finish(interrupted_ && interrupted_() ? End::interrupted : End::no_host);
        }
        // Moves on by at least one cycle, so that an event already due cannot stall the loop: at
        // cycle 100, a next event at 250 advances 150 cycles, one at 100 advances 1.
        clock_.advance(std::max(next, now + 1) - now);
    }
    return finish(End::interrupted);
}

}  // namespace speedlab
