/*
 * Fills the MACD line and its signal in one pass over the closes, with a single allocation split
 * among three rolling means. Windows outside the domain give columns of missing values and still
 * return true, since false is kept for a failed allocation.
 */
#include "kernels/macd.hpp"

#include <memory>
#include <new>

namespace tavrin::kernels {

bool macd(const double* close, std::size_t n, std::int64_t fast, std::int64_t slow,
          std::int64_t signal, double* out_macd, double* out_signal) noexcept {
  if (!macd_in_domain(close, n, fast, slow, signal)) {
    for (std::size_t i = 0; i < n; ++i) out_macd[i] = out_signal[i] = detail::kMissing;
    return true;
  }
  if (n == 0) return true;
  // With n = 30 and windows 12, 26 and 9 this makes 12 + 26 + 9 = 47 entries; with n = 10 it is 10
  // + 10 + 9 = 29.
  const std::size_t f = detail::ring_size(fast, n), s = detail::ring_size(slow, n),
                    g = detail::ring_size(signal, n);
  std::unique_ptr<detail::RunningTotals[]> ring(new (std::nothrow) detail::RunningTotals[f + s + g]);
  if (!ring) return false;
  MacdState state(fast, slow, signal, ring.get(), f, s, g);
  for (std::size_t i = 0; i < n; ++i) out_macd[i] = state.next(close[i], out_signal[i]);
  return true;
}

bool macd_in_domain(const double*, std::size_t, std::int64_t fast, std::int64_t slow,
                    std::int64_t signal) noexcept {
  // Below 1 the rolling mean divides by a zero count (ZeroDivisionError at 0).
  return fast >= 1 && slow >= 1 && signal >= 1;
}

}  // namespace tavrin::kernels
