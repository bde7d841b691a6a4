// UART0, 16550 style: divisor latch behind LCR.DLAB, fractional divider,
// 16-byte receive and transmit FIFOs, line status.
//
//  - Bit time: 16 x (256 DLM + DLL) x (1 + DIVADDVAL / MULVAL) PCLK cycles
//    (a divisor of 0 counts as 1). A frame is start, data, parity and stop
//    bits as LCR says.
//  - Transmit: THR feeds the FIFO (a byte written to a full FIFO is lost);
//    the shift register takes the next byte as soon as it is free and puts
//    the whole frame on the TX line. THRE: FIFO empty; TEMT: FIFO and shift
//    register empty.
//  - Receive: frames on the RX line are decoded with this UART's own bit
//    clock, a byte is stored when its stop bit is sampled; into a full FIFO
//    it is lost and OE is set, the bytes held stay. PE, FE and BI describe the
//    byte at the head of the FIFO; reading LSR clears OE, PE, FE and BI.
//  - With FCR bit 0 clear the FIFOs are one byte deep.
//  - The pins: a TX line not routed by IOCON stays idle (high); an RX pin not
//    routed sees an idle line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "core/register_block.h"
#include "wire/serial_line.h"

namespace speedlab {

class Uart0 : public RegisterBlock {
public:
    static constexpr uint32_t kBase = 0x4000C000;
    static constexpr size_t kFifoDepth = 16;
    static constexpr uint32_t LSR_RDR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10,
                              LSR_THRE = 0x20, LSR_TEMT = 0x40, LSR_RXFE = 0x80;
    // IER: RBRIE, THREIE, RLSIE.
    static constexpr uint32_t IER_RBRIE = 1u << 0, IER_THREIE = 1u << 1, IER_RLSIE = 1u << 2;
    // IIR: INTSTATUS set is no interrupt pending; FIFOENABLE copies FCR's
    // FIFO enable.
    static constexpr uint32_t IIR_INTSTATUS = 1u << 0, IIR_FIFOENABLE = 0x3u << 6;
    static constexpr uint32_t FCR_FIFOEN = 1u << 0, FCR_RXFIFORES = 1u << 1, FCR_TXFIFORES = 1u << 2;
    // LCR: WLS is the word length less 5; SBS two stop bits; PE parity on,
    // PS which parity (1: even); BC break; DLAB the divisor latches.
    static constexpr uint32_t LCR_WLS = 0x3u << 0, LCR_SBS = 1u << 2, LCR_PE = 1u << 3, LCR_PS = 0x3u << 4,
                              LCR_PS_EVEN = 1u << 4, LCR_BC = 1u << 6, LCR_DLAB = 1u << 7;
    // FDR: the fractional divider, 1 + DIVADDVAL / MULVAL.
    static constexpr uint32_t FDR_DIVADDVAL = 0xFu << 0, FDR_MULVAL_SHIFT = 4, FDR_MULVAL = 0xFu << FDR_MULVAL_SHIFT;
    static constexpr uint32_t TER_TXEN = 1u << 7;
    // FIFOLVL: RXFIFOLVL in bits 3:0, TXFIFOLVL from bit 8.
    static constexpr uint32_t FIFOLVL_TXFIFOLVL_SHIFT = 8;

    enum Id : uint8_t {
        RBR,
        DLL,
        IER,
        DLM,
        FCR,
        LCR,
        LSR,
        SCR,
        ACR,
        ICR,
        FDR,
        TER,
        RS485CTRL,
        RS485ADRMATCH,
        RS485DLY,
        FIFOLVL,
    };
    // The register banks LCR.DLAB selects: RBR/THR and IER, or DLL and DLM.
    static constexpr uint8_t kDataBank = 1, kDivisorBank = 2;

    // `tx` is the line this UART drives, `rx` the one it listens to.
    Uart0(const Clock &clock, Diagnostics &diagnostics, SerialLine &tx, const SerialLine &rx);

    bool changes_only_at_events(uint32_t offset) const override;
    Cycle next_event() const override;
    void advance_to(Cycle now) override;
    int power_bit() const override { return 3; }

    void set_pins(bool tx_routed, bool rx_routed);
    // Routed, configured and with its FIFOs on: bytes sent now can arrive.
    bool ready_to_receive() const { return powered() && rx_routed_ && fifo_enabled(); }
    // The receiver will not look at the line before this cycle again.
    Cycle receive_horizon() const { return receiver_.scan_from(); }
    bool transmitter_idle() const { return tx_fifo_.empty() && shift_end_ == kNever; }
    // PCLK ticks per bit and the frame, as the divisors, FDR and LCR stand.
    double bit_ticks() const { return bit_ticks_; }
    FrameFormat format() const { return format_; }
    size_t bytes_lost_on_receive() const { return bytes_lost_; }
    // Frames whose stop bit was sampled low: what a sender at another rate
    // gives.
    size_t framing_errors() const { return framing_errors_; }
    // The rate the divisors give at the peripheral clock in force.
    double baud() const;
    // Why what the host sent did not come through, when framing errors or
    // rates too far apart say it: "the host's 3 bytes arrived as framing
    // errors at 4800 baud against the board's 9615"; "" otherwise.
    std::string framing_report(double host_baud) const;

private:
    struct RxByte {
        uint8_t value;
        uint32_t errors;  // LSR_PE | LSR_FE | LSR_BI
    };

    uint32_t value_of(const Slot &slot) const override;
    void on_read(const Slot &slot) override;
    void on_write(const Slot &slot, uint32_t value, uint32_t previous) override;
    uint8_t bank() const override { return (stored(LCR) & LCR_DLAB) ? kDivisorBank : kDataBank; }
    bool fifo_enabled() const { return (stored(FCR) & FCR_FIFOEN) != 0; }
    uint32_t lsr() const;
    // The bit time and the frame are asked at every step of the line: they
    // are worked out again only when a register they come from is written.
    void line_settings_changed();
    double divided_bit_ticks() const;
    FrameFormat lcr_format() const;
    void start_next_frame(Cycle at);
    BitClock bit_clock() const;
    void receive(const ReceivedByte &b);

    const Clock &clock_;
    SerialLine &tx_;
    const SerialLine &rx_;
    SerialReceiver receiver_;
    Cycle now_ = 0;
    double bit_ticks_ = 0.0;
    FrameFormat format_;

    bool tx_routed_ = false, rx_routed_ = false;

    std::deque<uint8_t> tx_fifo_;
    Cycle shift_end_ = kNever;  // the frame in the shift register ends here
    std::deque<RxByte> rx_fifo_;
    bool overrun_ = false;
    uint32_t head_errors_reported_ = 0;  // error bits of the head byte already read in LSR
    size_t bytes_lost_ = 0;
    size_t framing_errors_ = 0;
    size_t frames_received_ = 0;
};

}  // namespace speedlab
