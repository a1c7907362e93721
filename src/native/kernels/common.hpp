// Pieces the kernels share: the NaN the libraries write for a missing value,
// the exponential mean pandas and vectorbt both run, vectorbt's rolling mean
// and pandas' rolling mean, each a state advanced one row at a time. Every kernel translation unit is compiled with -ffp-contract=off and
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

// Whether v[0..n) are all finite: the condition of a steady block.
inline bool all_finite(const double* v, std::size_t n) noexcept {
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) finite &= std::isfinite(v[i]);
  return finite;
}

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

  // A copy of this state keeps its own history in `ring`.
  void rebind(RunningTotals* ring) noexcept { ring_ = ring; }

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

// pandas' rolling mean over a fixed window with min_periods == window
// (roll_mean's compensated running sum, its run of equal values and its
// sign count), one row at a time. Infinities count as missing, as pandas
// makes them before it aggregates. A window that shares no row with the
// previous one (window 1) starts afresh, as pandas' does. The caller keeps
// the window's values: each step is given the value that leaves it.
class PandasMean {
 public:
  explicit PandasMean(std::size_t window) noexcept : window_(window) {}

  // The mean of the window ending at this row; `leaving` is the value
  // `window` rows back (read only once that many rows have gone by).
  double next(double x, double leaving) noexcept {
    // The steady state, nearly every row of a table: a full window of
    // present values, a present value in and one out. The same operations
    // as below, without the tests whose answer is known.
    if (std::isfinite(x) && std::isfinite(leaving) && steady()) {
      sums_.take_out(leaving);
      sums_.put_in(x);
      ++row_;
      return sums_.full_mean();
    }
    const double v = std::isinf(x) ? kMissing : x;
    if (row_ == 0 || window_ == 1) {
      sums_ = Sums{};
      sums_.prev = v;
    } else if (row_ >= window_) {
      sums_.remove(std::isinf(leaving) ? kMissing : leaving);
    }
    sums_.add(v);
    ++row_;
    return sums_.mean(static_cast<std::int64_t>(window_));
  }

  // Rows [first, first + count) of `values` for N means of one series, the
  // k-th mean's values into out[k][0..count), when every window is full of
  // present values (steady()) and every value from the longest window's
  // start on is finite: next()'s steady state, its tests answered once for
  // all the rows. One mean's step is a chain of dependent additions (the
  // compensated sums), so a few means go side by side: their chains overlap.
  template <std::size_t N>
  static void run_steady(PandasMean* const (&means)[N], const double* values, std::size_t first,
                         std::size_t count, double* const (&out)[N]) noexcept {
    Sums s[N];
    std::size_t w[N];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < N; ++k) {
      s[k] = means[k]->sums_;
      w[k] = means[k]->window_;
    }
    for (std::size_t j = 0, i = first; j < count; ++j, ++i) {
      const double x = values[i];
#pragma GCC unroll 8
      for (std::size_t k = 0; k < N; ++k) {
        s[k].take_out(values[i - w[k]]);
        s[k].put_in(x);
        out[k][j] = s[k].full_mean();
      }
    }
#pragma GCC unroll 8
    for (std::size_t k = 0; k < N; ++k) {
      means[k]->sums_ = s[k];
      means[k]->row_ += count;
    }
  }

  // Whether run_steady may take the next rows (their values being finite).
  bool steady() const noexcept {
    return row_ >= window_ && window_ > 1 && sums_.nobs == static_cast<std::int64_t>(window_);
  }

  // Whether the next step removes a value.
  bool full() const noexcept { return row_ >= window_; }
  std::size_t window() const noexcept { return window_; }
  std::size_t rows() const noexcept { return row_; }

 private:
  struct Sums {
    std::int64_t nobs = 0, neg_ct = 0;
    double sum = 0.0, add_comp = 0.0, remove_comp = 0.0, prev = 0.0;
    std::int64_t same_run = 0;

    void add(double v) noexcept {
      if (v != v) return;
      ++nobs;
      put_in(v);
    }
    void remove(double v) noexcept {
      if (v != v) return;
      --nobs;
      take_out(v);
    }
    // A present value's sums, its count left to the caller.
    void put_in(double v) noexcept {
      const double y = v - add_comp;
      const double t = sum + y;
      add_comp = t - sum - y;
      sum = t;
      if (std::signbit(v)) ++neg_ct;
      same_run = (v == prev) ? same_run + 1 : 1;
      prev = v;
    }
    void take_out(double v) noexcept {
      const double y = -v - remove_comp;
      const double t = sum + y;
      remove_comp = t - sum - y;
      sum = t;
      if (std::signbit(v)) --neg_ct;
    }
    double mean(std::int64_t min_periods) const noexcept {
      if (!(nobs >= min_periods && nobs > 0)) return kMissing;
      return full_mean();
    }
    // The mean once the window holds enough values.
    double full_mean() const noexcept {
      const double result = sum / static_cast<double>(nobs);
      if (same_run >= nobs) return prev;
      if (neg_ct == 0 && result < 0) return 0.0;
      if (neg_ct == nobs && result > 0) return 0.0;
      return result;
    }
  };

  std::size_t window_;
  std::size_t row_ = 0;
  Sums sums_;
};

inline std::size_t ring_size(std::int64_t window, std::size_t rows) noexcept {
  const auto w = static_cast<std::uint64_t>(window);
  return w < rows ? static_cast<std::size_t>(w) : rows;
}

}  // namespace tavrin::kernels::detail
