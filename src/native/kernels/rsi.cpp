#include "kernels/rsi.hpp"

#include "kernels/common.hpp"

#include <cmath>
#include <memory>
#include <new>

namespace tavrin::kernels {

using detail::kMissing;
using detail::RollingMean;
using detail::RunningTotals;

bool rsi(const double* close, std::size_t n, std::int64_t window, double* out) noexcept {
  if (!rsi_in_domain(close, n, window)) {
    for (std::size_t i = 0; i < n; ++i) out[i] = kMissing;
    return true;
  }
  if (n == 0) return true;
  const std::size_t size = detail::ring_size(window, n);
  std::unique_ptr<RunningTotals[]> ring(new (std::nothrow) RunningTotals[2 * size]);
  if (!ring) return false;
  RollingMean gains(window, ring.get(), size);
  RollingMean losses(window, ring.get() + size, size);
  for (std::size_t i = 0; i < n; ++i) {
    const double delta = i == 0 ? kMissing : close[i] - close[i - 1];
    // set_by_mask_nb writes 0 (as 0.0) where the mask holds; the loss is the
    // absolute value afterwards, which also clears a NaN's sign.
    const double gain = delta < 0 ? 0.0 : delta;
    const double loss = std::fabs(delta > 0 ? 0.0 : delta);
    const double rs = gains.next(gain) / losses.next(loss);
    out[i] = 100.0 - 100.0 / (1.0 + rs);
  }
  return true;
}

bool rsi_in_domain(const double*, std::size_t, std::int64_t window) noexcept {
  // Below 1 the rolling mean divides by a zero count (ZeroDivisionError at 0).
  return window >= 1;
}

}  // namespace tavrin::kernels
