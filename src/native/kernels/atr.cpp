#include "kernels/atr.hpp"

namespace tavrin::kernels {

void atr(const double* high, const double* low, const double* close, std::size_t n,
         std::int64_t window, double* out) noexcept {
  if (!atr_in_domain(high, low, close, n, window)) {
    for (std::size_t i = 0; i < n; ++i) out[i] = detail::kMissing;
    return;
  }
  AtrState state(window);
  for (std::size_t i = 0; i < n; ++i) out[i] = state.next(high[i], low[i], close[i]);
}

bool atr_in_domain(const double*, const double*, const double*, std::size_t,
                   std::int64_t window) noexcept {
  // Below 1 is no span: vectorbt runs 0 with alpha = 2 and raises ZeroDivisionError for -1.
  return window >= 1;
}

}  // namespace tavrin::kernels
