// The H-bridge between the supply and the motor terminals. Its driver turns
// on one diagonal for either input alone; for both inputs it turns on the
// two low sides, which short the winding (brake); with neither, only the
// freewheel diodes connect the winding to the supply (coast), unless the
// driver is set up to brake then too (MotorParams::off_time).
#pragma once

#include <cmath>

#include "plant/plant.h"

namespace speedlab::plant {

enum class BridgeMode {
    forward,  // in1: +supply across the winding
    reverse,  // in2: -supply
    brake,    // both: terminals shorted
    coast,    // neither: the diodes conduct while current flows, else the winding is open
};

inline BridgeMode bridge_mode(BridgeInputs inputs)
{
    if (inputs.in1) {
        return inputs.in2 ? BridgeMode::brake : BridgeMode::forward;
    }
    return inputs.in2 ? BridgeMode::reverse : BridgeMode::coast;
}

// The same for a driver that may brake with neither input high.
inline BridgeMode bridge_mode(BridgeInputs inputs, OffTime off_time)
{
    const BridgeMode mode = bridge_mode(inputs);
    return mode == BridgeMode::coast && off_time == OffTime::brake ? BridgeMode::brake : mode;
}

class HBridge {
public:
    explicit HBridge(double supply_v);

    double supply_v() const { return supply_v_; }

    // True when no current can flow: coasting with the winding current at
    // zero and the back-EMF within the supply, so that no diode conducts.
    bool winding_open(BridgeMode mode, double current_a, double back_emf_v) const
    {
        return mode == BridgeMode::coast && current_a == 0.0 && std::fabs(back_emf_v) <= supply_v_;
    }

    // Voltage across the winding while it conducts (positive drives the
    // encoder up). Coasting, the diodes return the current to the supply, so
    // the winding sees the supply against its current: fast decay. With no
    // current yet, a back-EMF beyond the supply makes the diodes conduct
    // against it (the motor regenerates into the supply).
    double terminal_voltage(BridgeMode mode, double current_a, double back_emf_v) const
    {
        switch (mode) {
        case BridgeMode::forward: return supply_v_;
        case BridgeMode::reverse: return -supply_v_;
        case BridgeMode::brake: return 0.0;
        case BridgeMode::coast: break;
        }
        return coasting_voltage(current_a, back_emf_v);
    }

private:
    double coasting_voltage(double current_a, double back_emf_v) const;

    double supply_v_;
};

}  // namespace speedlab::plant
