// Pin configuration: one register per pin at 4 * (32 * port + pin).
//
// Every pin is modelled as a type-D pin (reset 0x30: GPIO, pull-up,
// hysteresis; writable bits 0x67F), which all the pins of this board are.
#pragma once

#include "core/register_block.h"

namespace speedlab {

class Iocon : public RegisterBlock {
public:
    static constexpr uint32_t kBase = 0x4002C000;
    static constexpr unsigned kPorts = 6;

    // A type-D pin's fields: FUNC (0 GPIO, 1..7 the alternate functions),
    // MODE (pull-up, pull-down, repeater), HYS, INV, SLEW and OD.
    static constexpr uint32_t FUNC = 0x7u << 0, MODE = 0x3u << 3, HYS = 1u << 5, INV = 1u << 6, SLEW = 1u << 9,
                              OD = 1u << 10;
    static constexpr uint32_t kModePullUp = 0x2u << 3;
    // A pin's register after reset: GPIO, pull-up, hysteresis.
    static constexpr uint32_t kPinReset = kModePullUp | HYS;

    static constexpr uint32_t pin_address(unsigned port, unsigned number) { return kBase + 4u * (32u * port + number); }

    explicit Iocon(Diagnostics &diagnostics);

    int power_bit() const override { return 15; }

    // Register ids are the port numbers: P<port>_<number>.
    uint32_t pin(unsigned port, unsigned number) const { return stored(static_cast<uint8_t>(port), number); }
    // FUNC field: 0 GPIO, 1..7 alternate functions.
    unsigned function(unsigned port, unsigned number) const { return pin(port, number) & FUNC; }
};

}  // namespace speedlab
