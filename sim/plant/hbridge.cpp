#include "plant/hbridge.h"

namespace speedlab::plant {

HBridge::HBridge(double supply_v) : supply_v_(supply_v) {}

double HBridge::coasting_voltage(double current_a, double back_emf_v) const
{
    if (current_a > 0.0) {
        return -supply_v_;
    }
    if (current_a < 0.0) {
        return supply_v_;
    }
    // No current: the terminals float at the back-EMF, clamped by the diodes.
    if (back_emf_v > supply_v_) {
        return supply_v_;
    }
    if (back_emf_v < -supply_v_) {
        return -supply_v_;
    }
    return back_emf_v;
}

}  // namespace speedlab::plant
