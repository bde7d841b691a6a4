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
    // A pin's register after reset: GPIO, pull-up, hysteresis.
    static constexpr uint32_t kPinReset = 0x30;

    static constexpr uint32_t pin_address(unsigned port, unsigned number) { return kBase + 4u * (32u * port + number); }

    explicit Iocon(Diagnostics &diagnostics);

    int power_bit() const override { return 15; }

    // Register ids are the port numbers: P<port>_<number>.
    uint32_t pin(unsigned port, unsigned number) const { return stored(static_cast<uint8_t>(port), number); }
    // FUNC field: 0 GPIO, 1..7 alternate functions.
    unsigned function(unsigned port, unsigned number) const { return pin(port, number) & 7u; }
};

}  // namespace speedlab
