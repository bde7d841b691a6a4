// Which grid instants the plant samples the bridge inputs at.
//
// At rest, with no current and the bridge off for a whole period of the
// bench's 2 kHz PWM, nothing can change but through the inputs, and the
// plant samples them only every rest_stride steps: the wait after a run
// costs a tenth of the sampling. A drive that starts then is taken up at
// most rest_stride - 1 steps (10 us) late, and a pulse shorter than the
// stride may fall between two sampled instants and be missed; with the
// 500 us period (5 modulo the stride) it is caught within 11 periods. The
// firmware's drives from rest last well over a hundred microseconds. Which
// instants are sampled depends only on the trajectory, so results still do
// not depend on the calls.
#pragma once

#include <cstdint>

namespace speedlab::plant {

inline constexpr std::int32_t quiet_steps_for_rest = 500;
inline constexpr std::int64_t rest_stride = 11;

// Whether grid step k samples the inputs, after `quiet_steps` consecutive
// steps (counted up to quiet_steps_for_rest) in which the shaft rested with
// no current and the bridge off; load_from is the first step with the load
// on, which always samples. A step that does not sample changes nothing.
inline bool samples_at(std::int32_t quiet_steps, std::int64_t k, std::int64_t load_from)
{
    return quiet_steps < quiet_steps_for_rest || k % rest_stride == 0 || k == load_from;
}

}  // namespace speedlab::plant
