// vbt.RSI.run(close, window=W).rsi with vectorbt 1.0's defaults (ewm=False):
// rsi_cache_nb's gains and losses from diff_nb, their rolling_mean_1d_nb with
// min_periods = W, and rsi_apply_nb's 100 - 100 / (1 + gain / loss).
#pragma once

#include "kernels/common.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tavrin::kernels {

// What the RSI carries from row to row: the two rolling means' running sums
// and counts with their histories, and the previous close. `ring` holds
// 2 * ring_size entries, ring_size = min(window, rows the state will see).
class RsiState {
 public:
  RsiState(std::int64_t window, detail::RunningTotals* ring, std::size_t ring_size) noexcept
      : gains_(window, ring, ring_size), losses_(window, ring + ring_size, ring_size) {}

  void rebind(detail::RunningTotals* ring, std::size_t ring_size) noexcept {
    gains_.rebind(ring);
    losses_.rebind(ring + ring_size);
  }

  double next(double close) noexcept {
    const double delta = rows_ == 0 ? detail::kMissing : close - prev_close_;
    prev_close_ = close;
    ++rows_;
    // set_by_mask_nb writes 0 (as 0.0) where the mask holds; the loss is the
    // absolute value afterwards, which also clears a NaN's sign.
    const double gain = delta < 0 ? 0.0 : delta;
    const double loss = std::fabs(delta > 0 ? 0.0 : delta);
    const double rs = gains_.next(gain) / losses_.next(loss);
    return 100.0 - 100.0 / (1.0 + rs);
  }

 private:
  detail::RollingMean gains_, losses_;
  double prev_close_ = 0.0;
  std::uint64_t rows_ = 0;
};

// out[0..n) receives the RSI column. Returns false, with out unspecified, only
// when the two rolling sums' history (2 * min(window, n) entries) cannot be
// allocated. Memory-safe for any window; the output matches the library only
// where rsi_in_domain holds.
bool rsi(const double* close, std::size_t n, std::int64_t window, double* out) noexcept;

// The library returns these bits and emits no warning for every value of the
// input once the window is valid.
bool rsi_in_domain(const double* close, std::size_t n, std::int64_t window) noexcept;

}  // namespace tavrin::kernels
