// Tasks run on threads of their own, as many side by side as asked and the
// system gives.
#pragma once

#include <cstddef>
#include <functional>

namespace speedlab::fit {

// Runs task(0), ..., task(count - 1), at most `width` at a time.
void run_side_by_side(std::size_t count, unsigned width, const std::function<void(std::size_t)> &task);

}  // namespace speedlab::fit
