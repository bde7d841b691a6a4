/*
 * Turns bytes written by the firmware into whole frames on the TX line, and decodes frames on the
 * RX line into a FIFO the firmware reads. advance_to drives both directions: it starts each queued
 * frame where the one before ended, then lets the receiver decode up to the new time. Both
 * directions use a cached bit time and frame format, refreshed when a divisor, FDR or LCR is
 * written. shift_end_ == kNever marks a transmitter at rest, which only a write to THR or TER sets
 * going again.
 */
#include "uart0.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace speedlab {

namespace {
using U = Uart0;
constexpr uint8_t kData = U::kDataBank, kDivisor = U::kDivisorBank;
// The fields of the registers kept but not modelled: ACR's START, MODE,
// AUTORESTART (bits 2:0), ABEOINTCLR and ABTOINTCLR (bits 9:8); ICR's IrDA
// fields (bits 5:0); RS485CTRL's NMMEN ... OINV (bits 5:0).
constexpr uint32_t kAcrFields = 0x307, kIcrFields = 0x3F, kRs485ctrlFields = 0x3F;
// Offsets 0x00 and 0x04 each appear twice; bank() chooses between the entries by LCR.DLAB, so
// handlers can tell the registers apart by id alone.
constexpr std::array<Register, 16> kRegisters{{
    {U::RBR, 0x00, "RBR/THR", 0, Access::read_write, 0, 1, kData},  // reads the receive FIFO, writes the transmit one
    {U::DLL, 0x00, "DLL", 0x01, Access::read_write, 0xFF, 1, kDivisor},
    {U::IER, 0x04, "IER", 0, Access::read_write, U::IER_RBRIE | U::IER_THREIE | U::IER_RLSIE, 1, kData},
    {U::DLM, 0x04, "DLM", 0, Access::read_write, 0xFF, 1, kDivisor},
    {U::FCR, 0x08, "IIR/FCR", 0, Access::read_write, U::FCR_FIFOEN, 1},  // reads IIR; holds FCR's FIFO enable
    {U::LCR, 0x0C, "LCR", 0, Access::read_write, 0xFF},
    {U::LSR, 0x14, "LSR", 0, Access::read_only, 0},
    {U::SCR, 0x1C, "SCR", 0, Access::read_write, 0xFF},
    {U::ACR, 0x20, "ACR", 0, Access::read_write, kAcrFields},
    {U::ICR, 0x24, "ICR", 0, Access::read_write, kIcrFields},
    {U::FDR, 0x28, "FDR", 1u << U::FDR_MULVAL_SHIFT, Access::read_write, U::FDR_MULVAL | U::FDR_DIVADDVAL},
    {U::TER, 0x30, "TER", U::TER_TXEN, Access::read_write, U::TER_TXEN},
    {U::RS485CTRL, 0x4C, "RS485CTRL", 0, Access::read_write, kRs485ctrlFields},
    {U::RS485ADRMATCH, 0x50, "RS485ADRMATCH", 0, Access::read_write, 0xFF},
    {U::RS485DLY, 0x54, "RS485DLY", 0, Access::read_write, 0xFF},
    {U::FIFOLVL, 0x58, "FIFOLVL", 0, Access::read_only, 0},
}};
}  // namespace

Uart0::Uart0(const Clock &clock, Diagnostics &diagnostics, SerialLine &tx, const SerialLine &rx)
    : RegisterBlock("UART0", kBase, 0x1000, kRegisters, diagnostics), clock_(clock), tx_(tx), rx_(rx)
{
    // Fills the cache from the reset values; bit_ticks_ starts at 0, and baud() divides by it.
    line_settings_changed();
}

void Uart0::line_settings_changed()
{
    bit_ticks_ = divided_bit_ticks();
    format_ = lcr_format();
}

// For example, DLM = 0, DLL = 13, MULVAL = 2 and DIVADDVAL = 1 give 16 x 13 x 1.5 = 312 ticks,
// which is 9615 baud at a 3 MHz PCLK. Zero divisor and zero MULVAL are replaced by 1 so that the
// result is finite and above 0.
double Uart0::divided_bit_ticks() const
{
    unsigned divisor = 256u * stored(DLM) + stored(DLL);
    if (divisor == 0) divisor = 1;
    const uint32_t fdr = stored(FDR);
    unsigned mulval = (fdr & FDR_MULVAL) >> FDR_MULVAL_SHIFT;
    unsigned divaddval = fdr & FDR_DIVADDVAL;
    if (mulval == 0) mulval = 1;
    return 16.0 * divisor * (1.0 + static_cast<double>(divaddval) / mulval);
}

double Uart0::baud() const { return static_cast<double>(clock_.rates().pclk_hz()) / bit_ticks(); }

std::string Uart0::framing_report(double host_baud) const
{
    const double board = baud();
    // Beyond this the sampling points drift out of the last bits of a frame.
    constexpr double kTolerance = 0.025;
    // Against a board rate of 9615 the margin is about 240 baud, so a host at 9600 passes and one
    // at 4800 does not.
    const bool apart = board > 0 && std::fabs(host_baud - board) > kTolerance * board;
    // Without a received frame there is nothing to explain, however far apart the rates are.
    if (frames_received_ == 0 || (framing_errors_ == 0 && !apart)) return {};
    auto count = [](size_t n, const char *one, const char *many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    char rates[96];
    std::snprintf(rates, sizeof rates, " at %.0f baud against the board's %.0f", host_baud, board);
    const std::string frames = count(frames_received_, "frame", "frames");
    if (framing_errors_ == 0) {
        return std::string("the host's bytes arrived garbled") + rates + " (UART0 decoded " + frames +
               ", none with a framing error)";
    }
    return std::string("the host's bytes arrived as framing errors") + rates + " (UART0 saw " +
           count(framing_errors_, "framing error", "framing errors") + " in " + frames + ")";
}

FrameFormat Uart0::lcr_format() const
{
    const uint32_t lcr = stored(LCR);
    FrameFormat f;
    // WLS = 3 gives 8 data bits, so an LCR of 0x03 means 8 data bits, no parity and one stop bit.
    f.data_bits = 5 + (lcr & LCR_WLS);
    f.stop_bits = (lcr & LCR_SBS) ? 2 : 1;
    f.parity = lcr & LCR_PE;
    f.even_parity = (lcr & LCR_PS) == LCR_PS_EVEN;
    return f;
}

BitClock Uart0::bit_clock() const { return BitClock::in_pclk_ticks(clock_, bit_ticks()); }

void Uart0::set_pins(bool tx_routed, bool rx_routed)
{
    tx_routed_ = tx_routed;
    // Before its pin was routed the receiver saw an idle line: it starts
    // looking at the line from now on.
    if (rx_routed && !rx_routed_) receiver_.restart_at(now_);
    rx_routed_ = rx_routed;
}

// Starts at the given cycle, not at now_, so that queued frames follow each other without a gap.
// With TXEN clear the bytes stay in the FIFO and the transmitter rests until TER is written. The
// byte leaves the FIFO when its frame starts, which is why THRE can be set while TEMT is still
// clear.
void Uart0::start_next_frame(Cycle at)
{
    if (tx_fifo_.empty() || !(stored(TER) & TER_TXEN)) {
        shift_end_ = kNever;
        return;
    }
    const uint8_t byte = tx_fifo_.front();
    tx_fifo_.pop_front();
    const FrameLevels levels = frame_levels(byte, format_);
    const BitClock clock = bit_clock();
    const BitClock::Frame frame = clock.from(at);
    // Unrouted, the shift register runs with nothing on the pin.
    shift_end_ = tx_routed_ ? drive_frame(tx_, frame, levels) : frame(static_cast<double>(levels.size()));
}

void Uart0::receive(const ReceivedByte &b)
{
    // Counted before the FIFO check, so framing_report also covers frames whose byte is then lost.
    ++frames_received_;
    if (b.framing_error) ++framing_errors_;
    const size_t depth = fifo_enabled() ? kFifoDepth : 1;
    if (rx_fifo_.size() >= depth) {
        overrun_ = true;
        ++bytes_lost_;
        return;
    }
    const uint32_t errors =
        (b.parity_error ? LSR_PE : 0u) | (b.framing_error ? LSR_FE : 0u) | (b.break_condition ? LSR_BI : 0u);
    rx_fifo_.push_back({b.value, errors});
}

void Uart0::advance_to(Cycle now)
{
    // Called again at the same time when the host has put new frames on the
    // line in the meantime.
    if (now < now_) return;
    // Without power neither direction moves, but now_ still follows the time.
    if (powered()) {
        while (shift_end_ != kNever && shift_end_ <= now) start_next_frame(shift_end_);
        if (rx_routed_) {
            receiver_.advance_to(now, rx_, bit_clock(), format_, [this](const ReceivedByte &b) { receive(b); });
        }
    }
    now_ = now;
}

// Both the end of the frame being sent and the next received byte change what LSR and FIFOLVL
// read, so the earlier one counts.
Cycle Uart0::next_event() const
{
    if (!powered()) return kNever;
    Cycle next = shift_end_;
    if (rx_routed_) {
        const Cycle rx = receiver_.next_completion(rx_, bit_clock(), format_);
        if (rx > now_ && rx < next) next = rx;
    }
    return next;
}

uint32_t Uart0::lsr() const
{
    uint32_t v = 0;
    if (!rx_fifo_.empty()) {
        v |= LSR_RDR;
        // Hides the head byte's errors that an earlier LSR read has shown. This function changes
        // nothing itself; on_read does the clearing.
        v |= rx_fifo_.front().errors & ~head_errors_reported_;
        for (const RxByte &b : rx_fifo_) {
            if (b.errors) v |= LSR_RXFE;
        }
    }
    if (overrun_) v |= LSR_OE;
    if (tx_fifo_.empty()) v |= LSR_THRE;
    if (tx_fifo_.empty() && shift_end_ == kNever) v |= LSR_TEMT;
    return v;
}

uint32_t Uart0::value_of(const Slot &slot) const
{
    switch (slot.reg->id) {
    case RBR: return rx_fifo_.empty() ? 0u : rx_fifo_.front().value;
    case FCR: return IIR_INTSTATUS | (fifo_enabled() ? IIR_FIFOENABLE : 0u);  // IIR: no interrupt is ever enabled
    case LSR: return lsr();
    case FIFOLVL:
        return static_cast<uint32_t>(rx_fifo_.size()) |
               (static_cast<uint32_t>(tx_fifo_.size()) << FIFOLVL_TXFIFOLVL_SHIFT);
    default: return RegisterBlock::value_of(slot);
    }
}

// Applies the side effects of a read. The value has to be taken from value_of first, since this
// removes the very byte RBR returns. A new head byte starts with none of its errors reported.
void Uart0::on_read(const Slot &slot)
{
    if (slot.reg->id == RBR && !rx_fifo_.empty()) {
        rx_fifo_.pop_front();
        head_errors_reported_ = 0;
    } else if (slot.reg->id == LSR) {
        overrun_ = false;
        if (!rx_fifo_.empty()) head_errors_reported_ |= rx_fifo_.front().errors;
    }
}

void Uart0::on_write(const Slot &slot, uint32_t value, uint32_t)
{
    const uint8_t byte = static_cast<uint8_t>(value);
    const uint8_t id = slot.reg->id;
    // Must come before the switch, which returns from its cases.
    if (id == DLL || id == DLM || id == FDR || id == LCR) line_settings_changed();
    switch (id) {
    case RBR: {  // THR
        const size_t depth = fifo_enabled() ? kFifoDepth : 1;
        if (tx_fifo_.size() < depth) tx_fifo_.push_back(byte);
        // An idle transmitter takes the byte at once, leaving the FIFO empty again. Even with
        // FIFOs off, one byte can therefore be shifting while another waits.
        if (shift_end_ == kNever) start_next_frame(now_);
        return;
    }
    case IER:
        if (stored(IER)) diagnostics().warning("UART0 interrupts are enabled in IER, but no interrupt is modelled");
        return;
    case FCR:
        // The reset bits are taken from the written value because the register keeps only FIFOEN;
        // they act once per write.
        if (byte & FCR_RXFIFORES) {
            rx_fifo_.clear();
            head_errors_reported_ = 0;
        }
        // The frame already in the shift register is not cut short; only waiting bytes are
        // dropped.
        if (byte & FCR_TXFIFORES) tx_fifo_.clear();
        return;
    case FDR:
        if ((byte & FDR_MULVAL) == 0) diagnostics().warning("UART0 FDR.MULVAL = 0 is invalid; it acts as 1");
        return;
    case TER:
        // Picks up bytes that were queued while TXEN was clear. Clearing TXEN lets the current
        // frame finish, as it is only tested when the next one would start.
        if ((stored(TER) & TER_TXEN) && shift_end_ == kNever) start_next_frame(now_);
        return;
    default: return;
    }
}

// Between accesses LSR and FIFOLVL change only when a frame ends or a byte arrives, the times
// next_event gives. The IIR value read at FCR depends on FIFOEN alone.
bool Uart0::changes_only_at_events(uint32_t offset) const
{
    const int id = id_at(offset);
    return id == LSR || id == FIFOLVL || id == FCR;
}

}  // namespace speedlab
