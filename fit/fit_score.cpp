/*
 * Scores a simulated log against a capture with gaps. A sum of squares is turned into a percentage
 * by comparing it with the capture's own spread about its mean, so a caller that already has the
 * sum need not go through the logs again.
 */
#include "fit/fit_score.h"

#include <cmath>
#include <cstddef>

namespace speedlab::fit {

double sum_of_squares(const std::vector<std::optional<double>> &y, const std::vector<double> &yhat)
{
    double sum = 0.0;
    // Stops at the shorter log; samples beyond it add no error.
    for (std::size_t k = 0; k < y.size() && k < yhat.size(); ++k) {
        if (y[k]) sum += (*y[k] - yhat[k]) * (*y[k] - yhat[k]);
    }
    return sum;
}

double percent_from_sse(const std::vector<std::optional<double>> &y, double sse)
{
    double mean = 0.0;
    std::size_t n = 0;
    for (const auto &v : y) {
        if (v) {
            mean += *v;
            ++n;
        }
    }
    if (n == 0) return 0.0;
    mean /= static_cast<double>(n);
    double spread = 0.0;
    for (const auto &v : y) {
        if (v) spread += (*v - mean) * (*v - mean);
    }
    if (!(spread > 0.0)) return 0.0;
    // For y = 1, 3 the spread is 2: an sse of 0.5 gives 50, an sse of 8 gives -100, so the result
    // has no lower limit at 0.
    return 100.0 * (1.0 - std::sqrt(sse) / std::sqrt(spread));
}

double fit_percent(const std::vector<std::optional<double>> &y, const std::vector<double> &yhat)
{
    return percent_from_sse(y, sum_of_squares(y, yhat));
}

}  // namespace speedlab::fit
