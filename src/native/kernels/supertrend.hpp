// pandas_ta 0.4.71b0's supertrend(high, low, close, length=L, multiplier=M)
// column SUPERT_{L}_{M}, as pandas 2.3 and numpy 2.2 compute it without TA-Lib:
// non_zero_range's epsilon added to every range once any range is zero,
// true_range's skip-missing max, atr's first value as pandas' skip-missing mean
// of the first L true ranges (numpy's pairwise sum), then pandas' ewm
// (alpha = 1/L, adjust=False) with infinities dropped, hl2's midpoint and the
// band walk, holding each band while the direction carries.
//
// Two states, advanced one row at a time: SupertrendAtr carries the ATR
// (previous close, the first window's true ranges, the exponential mean);
// SupertrendWalk carries the bands and the direction and walks from any ATR
// it is given.
#pragma once

#include "kernels/common.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tavrin::kernels {

namespace detail {

// numpy's float64 add.reduce of a contiguous run: the identity 0.0 plus the
// pairwise sum (eight accumulators up to 128 items, halves rounded down to a
// multiple of eight above). `add` performs each addition.
template <class Value, class Add>
double pairwise(const Value& value, std::size_t lo, std::size_t n, Add& add) noexcept {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res = add(res, value(lo + i));
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t k = 0; k < 8; ++k) r[k] = value(lo + k);
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (std::size_t k = 0; k < 8; ++k) r[k] = add(r[k], value(lo + i + k));
    double res = add(add(add(r[0], r[1]), add(r[2], r[3])), add(add(r[4], r[5]), add(r[6], r[7])));
    for (; i < n; ++i) res = add(res, value(lo + i));
    return res;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  return add(pairwise(value, lo, half, add), pairwise(value, lo + half, n - half, add));
}

template <class Value, class Add>
double numpy_sum(const Value& value, std::size_t n, Add& add) noexcept {
  return add(0.0, pairwise(value, 0, n, add));
}

// Notes whether an addition of two finite numbers overflowed: numpy then
// warns "overflow encountered in reduce".
struct OverflowWatch {
  bool overflowed = false;
  double operator()(double a, double b) noexcept {
    const double r = a + b;
    if (std::isinf(r) && std::isfinite(a) && std::isfinite(b)) overflowed = true;
    return r;
  }
};

// One bar's true range as pandas_ta's true_range forms it:
// concat([range, high - prev_close, prev_close - low]).abs().max(axis=1), the
// largest present magnitude, missing when none is; `shifted` when
// non_zero_range adds its epsilon (some range of the table is zero).
inline double supertrend_true_range(double high, double low, const double* prev_close,
                                    bool shifted) noexcept {
  double range = high - low;
  if (shifted) range += std::numeric_limits<double>::epsilon();
  // Written as selections (which magnitude is largest changes from bar to
  // bar as the data goes), so that the compiler may take both sides.
  double best = std::fabs(range);
  if (prev_close) {
    const double up = std::fabs(high - *prev_close), down = std::fabs(*prev_close - low);
    // A present value replaces a missing one, and a smaller present one.
    best = (up > best || is_missing(best)) ? up : best;
    best = (down > best || is_missing(best)) ? down : best;
  }
  return is_missing(best) ? kMissing : best;
}

// A bar whose High - Low is zero (+0 or -0) shifts every range of the table.
inline bool shifts_ranges(double high, double low) noexcept { return high - low == 0.0; }

// Whether hl2's raw add of this bar is quiet and keeps the kernel's bits:
// numpy warns of a signalling NaN, of inf + -inf and of an overflowing sum,
// and returns either operand's NaN when both are NaN.
inline bool hl2_in_domain(double h, double l) noexcept {
  if (is_signaling(h) || is_signaling(l)) return false;
  const double sum = h + l;
  if (is_missing(sum) && !is_missing(h) && !is_missing(l)) return false;
  if (std::isinf(sum) && std::isfinite(h) && std::isfinite(l)) return false;
  if (is_missing(h) && is_missing(l) &&
      std::bit_cast<std::uint64_t>(h) != std::bit_cast<std::uint64_t>(l))
    return false;
  return true;
}

// pandas derives its ewm weights from the centre of mass of alpha = 1 / L.
inline double supertrend_alpha(std::int64_t length) noexcept {
  const double a = 1.0 / static_cast<double>(length);
  const double com = (1.0 - a) / a;
  return 1.0 / (1.0 + com);
}

}  // namespace detail

// The ATR pandas_ta's atr gives the walk: the ewm's input is missing before
// row L - 1, the first window's mean on it, the true range after, with
// infinities dropped. The first window's true ranges are kept in `window`
// (L entries) until its mean is taken; a caller that has the mean already
// (from the whole table) passes no window and gives it with set_first.
class SupertrendAtr {
 public:
  SupertrendAtr(std::int64_t length, bool shifted, double* window) noexcept
      : length_(static_cast<std::size_t>(length)), shifted_(shifted), window_(window),
        ewm_(detail::supertrend_alpha(length)) {}

  void set_first(double first) noexcept { first_ = first; }
  void rebind(double* window) noexcept { window_ = window; }

  double next(double high, double low, double close) noexcept {
    return advance(true_range(high, low), close);
  }

  // One bar given its true range as true_range() forms it: the lines of one
  // table see the same bars with the same shift, so they can share it.
  double advance(double range, double close) noexcept {
    double x = detail::kMissing;
    if (rows_ + 1 >= length_) {
      if (rows_ + 1 == length_) {
        if (window_) {
          window_[rows_] = range;
          take_first();
        }
        x = first_;
      } else {
        x = range;
      }
      if (std::isfinite(x)) finite_input_ = true;
      if (std::isinf(x)) x = detail::kMissing;
    } else if (window_) {
      window_[rows_] = range;
    }
    if (rows_ == 0)
      ewm_.first(x);
    else
      ewm_.next(x);
    prev_close_ = close;
    ++rows_;
    return ewm_.observations() >= 1 ? ewm_.mean() : detail::kMissing;
  }

  // This bar's true range, from the previous close the state holds.
  double true_range(double high, double low) const noexcept {
    return detail::supertrend_true_range(high, low, rows_ > 0 ? &prev_close_ : nullptr, shifted_);
  }

  // The first window's sum overflowed (numpy warns): known from row L - 1 on.
  bool first_overflowed() const noexcept { return first_overflowed_; }
  // Some ATR input so far is finite: without one the library fails.
  bool finite_input() const noexcept { return finite_input_; }
  bool shifted() const noexcept { return shifted_; }

 private:
  // tr[0:L].mean(): the filled sum over the count of present values.
  void take_first() noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < length_; ++i) count += !detail::is_missing(window_[i]);
    detail::OverflowWatch watch;
    const double sum = detail::numpy_sum(
        [&](std::size_t i) { return detail::is_missing(window_[i]) ? 0.0 : window_[i]; }, length_,
        watch);
    first_overflowed_ = watch.overflowed;
    first_ = count > 0 ? sum / static_cast<double>(count) : detail::kMissing;
  }

  std::size_t length_;
  bool shifted_;
  double* window_;
  detail::ExponentialMean ewm_;
  double first_ = detail::kMissing;
  double prev_close_ = 0.0;
  std::size_t rows_ = 0;
  bool first_overflowed_ = false, finite_input_ = false;
};

// hl2 plus and minus multiplier * ATR, and the walk: each band holds while
// the close stays inside the previous bands and the direction carries.
class SupertrendWalk {
 public:
  explicit SupertrendWalk(double multiplier) noexcept : multiplier_(multiplier) {}

  double next(double high, double low, double close, double atr) noexcept {
    const double mid = 0.5 * (high + low);
    const double width = multiplier_ * atr;
    double lower = mid - width, upper = mid + width;
    double line = detail::kMissing;
    if (rows_ > 0) {
      // Written as selections: whether the close breaks out and whether a
      // band holds follow the data, so that the compiler may take both sides
      // where a mispredicted branch costs more.
      const bool up = close > prev_upper_, down = close < prev_lower_;
      const bool hold = !up && !down;
      lower = hold && direction_ > 0 && lower < prev_lower_ ? prev_lower_ : lower;
      upper = hold && direction_ < 0 && upper > prev_upper_ ? prev_upper_ : upper;
      direction_ = up ? 1 : down ? -1 : direction_;
      line = direction_ > 0 ? lower : upper;
    }
    prev_lower_ = lower;
    prev_upper_ = upper;
    ++rows_;
    return line;
  }

 private:
  double multiplier_;
  double prev_lower_ = 0.0, prev_upper_ = 0.0;
  int direction_ = 1;
  std::size_t rows_ = 0;
};

// out[0..n) receives the line. Never allocates; memory-safe for any input;
// the output matches the library only where supertrend_in_domain holds.
void supertrend(const double* high, const double* low, const double* close, std::size_t n,
                std::int64_t length, double multiplier, double* out) noexcept;

// True only where the library returns a frame with exactly these bits in
// SUPERT_{L}_{M} and emits no warning, for float64 Series on one shared index.
bool supertrend_in_domain(const double* high, const double* low, const double* close,
                          std::size_t n, std::int64_t length, double multiplier) noexcept;

// The line from ATR values given, as the library's supertrend continues from
// the ATR it took (TA-Lib's, when TA-Lib is importable): hl2's midpoint, the
// bands and the walk. `atr` has n values and may be `out`. Never allocates.
void supertrend_from_atr(const double* high, const double* low, const double* close,
                         const double* atr, std::size_t n, double multiplier,
                         double* out) noexcept;

// True only where the library, given these ATR values, returns a frame with
// exactly supertrend_from_atr's bits and emits no warning: the midpoint and
// multiplier as supertrend_in_domain requires them, at least L + 1 rows, and
// some ATR value present (the library fails without one). With `atr` null,
// the checks that need no ATR: what holds before the ATR is taken.
bool supertrend_from_atr_in_domain(const double* high, const double* low, const double* atr,
                                   std::size_t n, std::int64_t length,
                                   double multiplier) noexcept;

// Its parts, for a caller that scans the rows itself: the parameters and the
// row count; and, given that every bar is in hl2's domain (detail::
// hl2_in_domain) and whether some range is zero, the first window and the
// true ranges after it.
bool supertrend_parameters_in_domain(std::size_t n, std::int64_t length, double multiplier) noexcept;
bool supertrend_windows_in_domain(const double* high, const double* low, const double* close,
                                  std::size_t n, std::int64_t length, bool shifted) noexcept;

}  // namespace tavrin::kernels
