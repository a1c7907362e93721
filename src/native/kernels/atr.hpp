// vbt.ATR.run(high, low, close, window=W).atr with vectorbt 1.0's defaults
// (ewm=True, adjust=False), as its numba kernels compute it: true_range_nb
// (row 0 is high - low as it stands, negative when High is below Low; later
// rows take Python's max of it and the two gaps' magnitudes) and
// ewm_mean_1d_nb with span = W and min_periods = W.
#pragma once

#include "kernels/common.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tavrin::kernels {

// What the ATR carries from one row to the next: the exponential mean of the
// true range and the previous close. next() takes one bar and gives its ATR.
class AtrState {
 public:
  // ewm_mean_1d_nb: com = (span - 1) / 2.0, alpha = 1 / (1 + com).
  explicit AtrState(std::int64_t window) noexcept
      : window_(window), ewm_(1.0 / (1.0 + static_cast<double>(window - 1) / 2.0)) {}

  double next(double high, double low, double close) noexcept {
    const double range = high - low;
    if (rows_ == 0) {
      ewm_.first(range);
    } else {
      // numba's max(a, b, c) is Python's: a later value replaces the running
      // one only when it compares greater, so a missing first value wins.
      double tr = range;
      const double up = std::fabs(high - prev_close_), down = std::fabs(low - prev_close_);
      if (up > tr) tr = up;
      if (down > tr) tr = down;
      ewm_.next(tr);
    }
    prev_close_ = close;
    ++rows_;
    return ewm_.observations() >= window_ ? ewm_.mean() : detail::kMissing;
  }

 private:
  std::int64_t window_;
  detail::ExponentialMean ewm_;
  double prev_close_ = 0.0;
  std::uint64_t rows_ = 0;
};

// out[0..n) receives the ATR column. Memory-safe for any window; the output
// matches the library only where atr_in_domain holds.
void atr(const double* high, const double* low, const double* close, std::size_t n,
         std::int64_t window, double* out) noexcept;

// The library returns these bits and emits no warning for every value of the
// inputs (numba raises no floating-point warnings) once the window is valid.
bool atr_in_domain(const double* high, const double* low, const double* close, std::size_t n,
                   std::int64_t window) noexcept;

}  // namespace tavrin::kernels
