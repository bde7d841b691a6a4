// How close a simulated log comes to a capture's: the sum of squares the
// search minimises and the fit in per cent it reports.
#pragma once

#include <optional>
#include <vector>

namespace speedlab::fit {

// The squared differences summed over the samples that y has.
double sum_of_squares(const std::vector<std::optional<double>> &y, const std::vector<double> &yhat);

// 100 (1 - sqrt(sse) / |y - mean(y)|) over the samples that y has; 0 when y
// has none or no spread.
double percent_from_sse(const std::vector<std::optional<double>> &y, double sse);

// 100 (1 - |y - yhat| / |y - mean(y)|) over the samples that y has.
double fit_percent(const std::vector<std::optional<double>> &y, const std::vector<double> &yhat);

}  // namespace speedlab::fit
