// How the fit says no: a capture it cannot fit, or an image it cannot fit
// with.
#pragma once

#include <stdexcept>

namespace speedlab::fit {

// A capture that cannot be fitted, with why and what to do.
class FitRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace speedlab::fit
