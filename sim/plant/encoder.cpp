/*
 * Applies the wiring once, in a four-entry table that levels() indexes by the state modulo four.
 */
#include "plant/encoder.h"

namespace speedlab::plant {

QuadratureEncoder::QuadratureEncoder(int lines, EncoderWiring wiring)
    : edges_per_rad_(plant::edges_per_rad(lines)), wiring_(wiring)
{
    for (std::size_t gray = 0; gray < 4; ++gray) {
        // Neighbouring states differ in one phase only: 3 gives (0,1), and 4 wraps to 0, (0,0).
        const bool a = gray == 1 || gray == 2;
        const bool b = gray >= 2;
        switch (wiring) {
        case EncoderWiring::normal: levels_[gray] = {a, b}; break;
        case EncoderWiring::swapped: levels_[gray] = {b, a}; break;
        case EncoderWiring::unplugged: levels_[gray] = {true, true}; break;
        }
    }
}

}  // namespace speedlab::plant
