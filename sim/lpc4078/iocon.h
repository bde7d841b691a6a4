// Pin configuration: one register per pin at 4 * (32 * port + pin).
//
// Every pin is modelled as a type-D pin (reset 0x30: GPIO, pull-up,
// hysteresis; writable bits 0x67F), which all the pins of this board are.
#pragma once

#include "core/peripheral.h"

namespace speedlab {

class Iocon : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x4002C000;
    static constexpr unsigned kPorts = 6;

    explicit Iocon(Diagnostics &diagnostics);

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    uint32_t peek(uint32_t offset, unsigned width) const override;
    std::string register_name(uint32_t offset) const override;
    int power_bit() const override { return 15; }

    uint32_t pin(unsigned port, unsigned number) const { return pins_[32 * port + number]; }
    // FUNC field: 0 GPIO, 1..7 alternate functions.
    unsigned function(unsigned port, unsigned number) const { return pin(port, number) & 7u; }

private:
    Diagnostics &diagnostics_;
    uint32_t pins_[32 * kPorts];
};

}  // namespace speedlab
