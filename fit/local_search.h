// NLopt's local searches over the search space, each returning the best
// point it evaluated: one over the first parameters, the others held; one
// along the Coulomb friction with the other parameters fitted anew at each
// of its values.
#pragma once

#include <nlopt.hpp>

#include <cstddef>
#include <functional>
#include <limits>

#include "fit/search_space.h"

namespace speedlab::fit {

// A point and its cost, infinite until it is scored.
struct Scored {
    Point point;
    double cost = std::numeric_limits<double>::infinity();
};

// What a search minimises: a point's cost, lower the closer its motor's
// log comes to the capture's.
using Cost = std::function<double(const Point &)>;

// Minimises cost(point) over the first `free` parameters with one NLopt
// local search, the others held at start's values; returns the best point
// it evaluated.
Scored local_search(nlopt::algorithm algorithm, const Point &start, int budget, double initial_step, double x_tolerance,
                    const std::function<double(const Point &)> &cost, int &evaluations,
                    std::size_t free = parameter_count);

// Searches the Coulomb friction alone (the last parameter, NLopt's
// subplex), scoring each value by `cost` once the other parameters are
// fitted to it (BOBYQA, from the best point so far). Returns that best
// point.
Scored coulomb_profile_search(const Point &start, int budget, double initial_step, int refit_budget, double refit_step,
                              const std::function<double(const Point &)> &cost, int &evaluations);

}  // namespace speedlab::fit
