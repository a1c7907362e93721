// Pieces the kernels share: the NaN the libraries write for a missing value,
// the exponential mean pandas and vectorbt both run, and vectorbt's rolling
// mean. Every kernel translation unit is compiled with -ffp-contract=off and
// without fast-math: these sequences are only exact as separate IEEE roundings.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tavrin::kernels::detail {

// np.nan, float('nan') and pandas' own missing value: the positive quiet NaN.
inline constexpr double kMissing = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});

inline bool is_missing(double x) noexcept { return x != x; }

inline bool is_signaling(double x) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  return x != x && (bits & (std::uint64_t{1} << 51)) == 0;
}

// pandas' ewma kernel (adjust=False, ignore_na=False) and vectorbt's
// ewm_mean_1d_nb, which copies it: the first value seeds the mean, a missing
// value ages the old weight without moving the mean, and a value equal to the
// mean leaves it alone (pandas' guard for constant series).
class ExponentialMean {
 public:
  explicit ExponentialMean(double alpha) noexcept : alpha_(alpha), decay_(1.0 - alpha) {}

  void first(double x) noexcept {
    mean_ = x;
    observations_ = !is_missing(x);
    old_weight_ = 1.0;
  }

  void next(double x) noexcept {
    const bool observed = !is_missing(x);
    observations_ += observed;
    if (!is_missing(mean_)) {
      old_weight_ *= decay_;
      if (observed) {
        if (mean_ != x) mean_ = ((old_weight_ * mean_) + (alpha_ * x)) / (old_weight_ + alpha_);
        old_weight_ = 1.0;
      }
    } else if (observed) {
      mean_ = x;
    }
  }

  double mean() const noexcept { return mean_; }
  std::int64_t observations() const noexcept { return observations_; }

 private:
  double alpha_, decay_;
  double mean_ = 0.0;
  double old_weight_ = 1.0;
  std::int64_t observations_ = 0;
};

// One row of vectorbt's running sum and running count of missing values.
struct RunningTotals {
  double sum;
  std::int64_t missing;
};

// vectorbt's rolling_mean_1d_nb with min_periods == window: the window's sum
// is the running sum minus the running sum `window` rows back, never a sum of
// the window's own values. `ring` holds min(window, rows) entries.
class RollingMean {
 public:
  RollingMean(std::int64_t window, RunningTotals* ring, std::size_t ring_size) noexcept
      : window_(static_cast<std::size_t>(window)), ring_(ring), ring_size_(ring_size) {}

  double next(double x) noexcept {
    if (is_missing(x))
      ++missing_;
    else
      sum_ = sum_ + x;
    double count, sum;
    RunningTotals& slot = ring_[slot_];
    if (++slot_ == ring_size_) slot_ = 0;
    if (row_ < window_) {
      count = static_cast<double>(static_cast<std::int64_t>(row_) + 1 - missing_);
      sum = sum_;
    } else {
      count = static_cast<double>(static_cast<std::int64_t>(window_) - (missing_ - slot.missing));
      sum = sum_ - slot.sum;
    }
    slot = {sum_, missing_};
    ++row_;
    return count < static_cast<double>(window_) ? kMissing : sum / count;
  }

 private:
  std::size_t window_;
  RunningTotals* ring_;
  std::size_t ring_size_;
  std::size_t row_ = 0;
  std::size_t slot_ = 0;  // row_ % ring_size_
  double sum_ = 0.0;
  std::int64_t missing_ = 0;
};

inline std::size_t ring_size(std::int64_t window, std::size_t rows) noexcept {
  const auto w = static_cast<std::uint64_t>(window);
  return w < rows ? static_cast<std::size_t>(w) : rows;
}

}  // namespace tavrin::kernels::detail
