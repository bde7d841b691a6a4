// The board's wiring: which pin of the chip carries which signal to the
// bench and the serial line, and the IOCON function that puts the signal on
// it. One table, read by everything that routes a signal.
#pragma once

#include <cstddef>
#include <iterator>

#include "lpc4078/iocon.h"

namespace speedlab {

// The signals of the chip that the board wires out.
enum class PinSignal {
    uart0_txd,  // to the host's receiver
    uart0_rxd,  // from the host's transmitter
    qei_pha,    // from the encoder's channel A
    qei_phb,    // from the encoder's channel B
    pwm1_1,     // to the H-bridge's IN1
    pwm1_2,     // to the H-bridge's IN2
};

struct PinRoute {
    PinSignal signal;
    unsigned port, pin;
    unsigned function;  // the IOCON FUNC value that selects the signal on the pin
};

// In the order of PinSignal. Some of these signals can be had on other pins
// too (PWM1[2] on P1.20 with function 2, say), but the board wires only these.
constexpr PinRoute kPinRoutes[] = {
    {PinSignal::uart0_txd, 0, 2, 1},  // P0.2 U0_TXD
    {PinSignal::uart0_rxd, 0, 3, 1},  // P0.3 U0_RXD
    {PinSignal::qei_pha, 1, 20, 3},   // P1.20 QEI_PHA
    {PinSignal::qei_phb, 1, 23, 3},   // P1.23 QEI_PHB
    {PinSignal::pwm1_1, 1, 18, 2},    // P1.18 PWM1[1]
    {PinSignal::pwm1_2, 2, 1, 1},     // P2.1 PWM1[2]
};

constexpr bool pin_routes_in_signal_order()
{
    for (size_t i = 0; i < std::size(kPinRoutes); ++i) {
        if (static_cast<size_t>(kPinRoutes[i].signal) != i) return false;
    }
    return true;
}
static_assert(pin_routes_in_signal_order(), "kPinRoutes is indexed by PinSignal");

constexpr const PinRoute &pin_route(PinSignal signal) { return kPinRoutes[static_cast<size_t>(signal)]; }

// The wiring as the pins' IOCON registers stand.
class PinWiring final {
public:
    explicit PinWiring(const Iocon &iocon) : iocon_(iocon) {}

    // Whether the signal reaches its wire: an output that is not routed
    // drives nothing (the wire stays low), an input that is not routed
    // reads 0.
    bool routed(PinSignal signal) const
    {
        const PinRoute &r = pin_route(signal);
        return iocon_.function(r.port, r.pin) == r.function;
    }

private:
    const Iocon &iocon_;
};

}  // namespace speedlab
