#include "kernels/atr.hpp"

#include "kernels/common.hpp"

#include <cmath>

namespace tavrin::kernels {

using detail::ExponentialMean;
using detail::kMissing;

namespace {

// numba's max(a, b, c) is Python's: a later value replaces the running one
// only when it compares greater, so a missing first value wins.
double python_max(double a, double b, double c) noexcept {
  double m = a;
  if (b > m) m = b;
  if (c > m) m = c;
  return m;
}

double true_range(const double* high, const double* low, const double* close,
                  std::size_t i) noexcept {
  const double range = high[i] - low[i];
  if (i == 0) return range;
  return python_max(range, std::fabs(high[i] - close[i - 1]), std::fabs(low[i] - close[i - 1]));
}

}  // namespace

void atr(const double* high, const double* low, const double* close, std::size_t n,
         std::int64_t window, double* out) noexcept {
  if (!atr_in_domain(high, low, close, n, window)) {
    for (std::size_t i = 0; i < n; ++i) out[i] = kMissing;
    return;
  }
  if (n == 0) return;
  // ewm_mean_1d_nb: com = (span - 1) / 2.0, alpha = 1 / (1 + com).
  const double com = static_cast<double>(window - 1) / 2.0;
  ExponentialMean ewm(1.0 / (1.0 + com));
  for (std::size_t i = 0; i < n; ++i) {
    const double tr = true_range(high, low, close, i);
    if (i == 0)
      ewm.first(tr);
    else
      ewm.next(tr);
    out[i] = ewm.observations() >= window ? ewm.mean() : kMissing;
  }
}

bool atr_in_domain(const double*, const double*, const double*, std::size_t,
                   std::int64_t window) noexcept {
  // Below 1 is no span: vectorbt runs 0 with alpha = 2 and raises ZeroDivisionError for -1.
  return window >= 1;
}

}  // namespace tavrin::kernels
