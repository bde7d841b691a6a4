/*
 * Runs NLopt on points whose coordinates are logarithms of factors. Each search hands NLopt a
 * captureless callback and reaches its own state through a Context pointer. The best point is
 * recorded as the costs come in, so it survives an exception from NLopt. The Coulomb search nests
 * the other one: each of its steps is a whole refit of the remaining parameters. Both add to the
 * caller's evaluation count and do not reset it.
 */
#include "fit/local_search.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

namespace speedlab::fit {

Scored local_search(nlopt::algorithm algorithm, const Point &start, int budget, double initial_step, double x_tolerance,
                    const std::function<double(const Point &)> &cost, int &evaluations, std::size_t free)
{
    // The start is not scored here: with no budget it comes back at infinite cost, which loses to
    // any finite one.
    Scored best{start, std::numeric_limits<double>::infinity()};
    // NLopt takes a budget of 0 for none at all.
    if (budget <= 0) return best;
    struct Context {
        const std::function<double(const Point &)> *cost;
        Point point;
        Scored *best;
        int *evaluations;
        std::size_t free;
    } context{&cost, start, &best, &evaluations, free};
    nlopt::opt opt(algorithm, static_cast<unsigned>(free));
    std::vector<double> lower, upper;
    // Coordinate 0 stands for a factor of 1, and a highest factor of 5 would give an upper bound
    // of about 1.609.
    for (std::size_t i = 0; i < free; ++i) {
        lower.push_back(std::log(fitted_parameters[i].lowest_factor));
        upper.push_back(std::log(fitted_parameters[i].highest_factor));
    }
    opt.set_lower_bounds(lower);
    opt.set_upper_bounds(upper);
    opt.set_initial_step(initial_step);
    opt.set_maxeval(budget);
    opt.set_xtol_abs(x_tolerance);
    opt.set_min_objective(
        [](unsigned, const double *x, double *, void *data) {
            auto *c = static_cast<Context *>(data);
            // Overwrites the free coordinates only; those from `free` on keep the start's values
            // in every call.
            std::copy(x, x + c->free, c->point.x.begin());
            const double value = (*c->cost)(c->point);
            ++*c->evaluations;
            if (value < c->best->cost) *c->best = {c->point, value};
            return value;
        },
        &context);
    std::vector<double> x(start.x.begin(), start.x.begin() + static_cast<long>(free));
    // NLopt rejects a start outside its bounds by throwing, and the catch below would turn that
    // into a search without a single evaluation.
    for (std::size_t i = 0; i < free; ++i) x[i] = std::clamp(x[i], lower[i], upper[i]);
    double value = 0.0;
    try {
        opt.optimize(x, value);
    } catch (const std::exception &) {
        // A search that ends on round-off or its budget keeps its best point.
    }
    return best;
}

Scored coulomb_profile_search(const Point &start, int budget, double initial_step, int refit_budget, double refit_step,
                              const std::function<double(const Point &)> &cost, int &evaluations)
{
    // As the Coulomb friction is the last coordinate, its index is also the number of parameters
    // before it, which the refit takes as `free`.
    constexpr std::size_t last = parameter_count - 1;
    // The start is scored first, so a refit replaces it only by beating it. With a budget of 12
    // and refits of 24 the total is about 289 evaluations.
    Scored best{start, cost(start)};
    ++evaluations;
    const auto profile = [&](double coulomb) {
        // Each refit starts from the best point so far, so a value's score depends on those tried
        // before it and the steps have to run in sequence.
        Point p = best.point;
        p.x[last] = coulomb;
        const Scored fitted =
            local_search(nlopt::LN_BOBYQA, p, refit_budget, refit_step, 1e-9, cost, evaluations, last);
        if (fitted.cost < best.cost) best = fitted;
        return fitted.cost;
    };
    struct Context {
        const decltype(profile) *search;
    } context{&profile};
    nlopt::opt opt(nlopt::LN_SBPLX, 1);
    opt.set_lower_bounds(std::log(fitted_parameters[last].lowest_factor));
    opt.set_upper_bounds(std::log(fitted_parameters[last].highest_factor));
    opt.set_initial_step(initial_step);
    opt.set_maxeval(budget);
    opt.set_xtol_abs(1e-5);
    opt.set_min_objective(
        [](unsigned, const double *x, double *, void *data) { return (*static_cast<Context *>(data)->search)(x[0]); },
        &context);
    std::vector<double> x{start.x[last]};
    double value = 0.0;
    try {
        opt.optimize(x, value);
    } catch (const std::exception &) {
        // As in local_search: the best point found stands.
    }
    return best;
}

}  // namespace speedlab::fit
