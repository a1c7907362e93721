/*
 * Fills the RSI column row by row through one running state, whose history is allocated once up
 * front. An invalid window yields missing values and true; only a failed allocation yields false.
 */
#include "kernels/rsi.hpp"

#include <memory>
#include <new>

namespace tavrin::kernels {

bool rsi(const double* close, std::size_t n, std::int64_t window, double* out) noexcept {
  if (!rsi_in_domain(close, n, window)) {
    for (std::size_t i = 0; i < n; ++i) out[i] = detail::kMissing;
    return true;
  }
  if (n == 0) return true;
  const std::size_t size = detail::ring_size(window, n);
  // Two rings' worth of entries: window 14 over 100 rows takes 28, over 5 rows 10.
  std::unique_ptr<detail::RunningTotals[]> ring(new (std::nothrow) detail::RunningTotals[2 * size]);
  if (!ring) return false;
  RsiState state(window, ring.get(), size);
  for (std::size_t i = 0; i < n; ++i) out[i] = state.next(close[i]);
  return true;
}

bool rsi_in_domain(const double*, std::size_t, std::int64_t window) noexcept {
  // Below 1 the rolling mean divides by a zero count (ZeroDivisionError at 0).
  return window >= 1;
}

}  // namespace tavrin::kernels
