#include "kernels/supertrend.hpp"

#include "kernels/common.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tavrin::kernels {

using detail::ExponentialMean;
using detail::is_missing;
using detail::kMissing;

namespace {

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

struct PlainAdd {
  double operator()(double a, double b) const noexcept { return a + b; }
};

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

// The true ranges as pandas_ta's true_range forms them.
class TrueRange {
 public:
  TrueRange(const double* high, const double* low, const double* close, std::size_t n) noexcept
      : high_(high), low_(low), close_(close) {
    // non_zero_range: one zero range (+0 or -0) shifts every range.
    for (std::size_t i = 0; i < n; ++i)
      if (high[i] - low[i] == 0.0) {
        shift_ = true;
        break;
      }
  }

  // concat([range, high - prev_close, prev_close - low]).abs().max(axis=1):
  // the largest present magnitude, missing when none is.
  double operator()(std::size_t i) const noexcept {
    double range = high_[i] - low_[i];
    if (shift_) range += std::numeric_limits<double>::epsilon();
    double best = std::fabs(range);
    bool present = !is_missing(best);
    if (i > 0) {
      const double prev = close_[i - 1];
      const double gaps[] = {std::fabs(high_[i] - prev), std::fabs(prev - low_[i])};
      for (double v : gaps) {
        if (is_missing(v)) continue;
        if (!present || v > best) best = v;
        present = true;
      }
    }
    return present ? best : kMissing;
  }

  // The same with missing values as 0.0, as nanmean fills them before summing.
  double filled(std::size_t i) const noexcept {
    const double v = (*this)(i);
    return is_missing(v) ? 0.0 : v;
  }

 private:
  const double *high_, *low_, *close_;
  bool shift_ = false;
};

// tr[0:L].mean(): the filled sum over the count of present values.
template <class Add>
double first_mean(const TrueRange& tr, std::size_t length, Add& add) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < length; ++i) count += !is_missing(tr(i));
  const double sum = numpy_sum([&](std::size_t i) { return tr.filled(i); }, length, add);
  return count > 0 ? sum / static_cast<double>(count) : kMissing;
}

// pandas derives its ewm weights from the centre of mass of alpha = 1 / L.
double ewm_alpha(std::int64_t length) noexcept {
  const double a = 1.0 / static_cast<double>(length);
  const double com = (1.0 - a) / a;
  return 1.0 / (1.0 + com);
}

// The ewm's input at row i: missing before the first mean, infinities dropped.
double atr_input(const TrueRange& tr, std::size_t i, std::size_t length, double first) noexcept {
  const double x = i + 1 < length ? kMissing : i + 1 == length ? first : tr(i);
  return std::isinf(x) ? kMissing : x;
}

}  // namespace

void supertrend(const double* high, const double* low, const double* close, std::size_t n,
                std::int64_t length, double multiplier, double* out) noexcept {
  if (length < 1 || n < static_cast<std::uint64_t>(length) + 1) {
    for (std::size_t i = 0; i < n; ++i) out[i] = kMissing;
    return;
  }
  const auto L = static_cast<std::size_t>(length);
  const TrueRange tr(high, low, close, n);
  PlainAdd add;
  const double first = first_mean(tr, L, add);

  // The ATR column, kept in out until the walk overwrites it row by row.
  ExponentialMean ewm(ewm_alpha(length));
  for (std::size_t i = 0; i < n; ++i) {
    const double x = atr_input(tr, i, L, first);
    if (i == 0)
      ewm.first(x);
    else
      ewm.next(x);
    out[i] = ewm.observations() >= 1 ? ewm.mean() : kMissing;
  }

  auto bands = [&](std::size_t i, double& lower, double& upper) {
    const double mid = 0.5 * (high[i] + low[i]);
    const double width = multiplier * out[i];
    lower = mid - width;
    upper = mid + width;
  };
  double prev_lower, prev_upper;
  bands(0, prev_lower, prev_upper);
  out[0] = kMissing;
  int direction = 1;
  for (std::size_t i = 1; i < n; ++i) {
    double lower, upper;
    bands(i, lower, upper);
    if (close[i] > prev_upper) {
      direction = 1;
    } else if (close[i] < prev_lower) {
      direction = -1;
    } else {
      if (direction > 0 && lower < prev_lower) lower = prev_lower;
      if (direction < 0 && upper > prev_upper) upper = prev_upper;
    }
    out[i] = direction > 0 ? lower : upper;
    prev_lower = lower;
    prev_upper = upper;
  }
}

bool supertrend_in_domain(const double* high, const double* low, const double* close,
                          std::size_t n, std::int64_t length, double multiplier) noexcept {
  // pandas_ta replaces a length below 1 by 7 and a multiplier that is not
  // above 0 (NaN included) by 3.0.
  if (length < 1 || !(multiplier > 0.0)) return false;
  // An infinite multiplier makes inf * 0 = -NaN widths, which meet hl2's NaN in an add.
  if (!std::isfinite(multiplier)) return false;
  // Fewer than L + 1 rows: the library returns None, not a column.
  if (n < static_cast<std::uint64_t>(length) + 1) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const double h = high[i], l = low[i];
    // hl2 adds the raw arrays, so numpy warns: a signalling NaN is invalid ...
    if (detail::is_signaling(h) || detail::is_signaling(l)) return false;
    // ... so is inf + -inf, and two finite prices may overflow.
    const double sum = h + l;
    if (is_missing(sum) && !is_missing(h) && !is_missing(l)) return false;
    if (std::isinf(sum) && std::isfinite(h) && std::isfinite(l)) return false;
    // numpy's add returns either operand's NaN when both are NaN.
    if (is_missing(h) && is_missing(l) &&
        std::bit_cast<std::uint64_t>(h) != std::bit_cast<std::uint64_t>(l))
      return false;
  }
  const auto L = static_cast<std::size_t>(length);
  const TrueRange tr(high, low, close, n);
  // The first-window sum must not overflow (a RuntimeWarning).
  OverflowWatch watch;
  const double first = first_mean(tr, L, watch);
  if (watch.overflowed) return false;
  // No ATR value at all (all true ranges missing or infinite): the library
  // fails with a TypeError.
  if (std::isfinite(first)) return true;
  for (std::size_t i = L; i < n; ++i)
    if (std::isfinite(tr(i))) return true;
  return false;
}

// --- from ATR values given -----------------------------------------------------

namespace {

// hl2 adds the raw arrays, where numpy warns of what the sum meets.
bool midpoint_quiet(const double* high, const double* low, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const double h = high[i], l = low[i];
    if (detail::is_signaling(h) || detail::is_signaling(l)) return false;
    const double sum = h + l;
    if (is_missing(sum) && !is_missing(h) && !is_missing(l)) return false;
    if (std::isinf(sum) && std::isfinite(h) && std::isfinite(l)) return false;
    if (is_missing(h) && is_missing(l) &&
        std::bit_cast<std::uint64_t>(h) != std::bit_cast<std::uint64_t>(l))
      return false;
  }
  return true;
}

}  // namespace

void supertrend_from_atr(const double* high, const double* low, const double* close,
                         const double* atr, std::size_t n, double multiplier,
                         double* out) noexcept {
  if (n == 0) return;
  // The series arithmetic of the library (multiplier * atr, hl2 -+ it) runs
  // under numpy's ignore-all error state: no warning whatever the values.
  auto bands = [&](std::size_t i, double& lower, double& upper) {
    const double mid = 0.5 * (high[i] + low[i]);
    const double width = multiplier * atr[i];
    lower = mid - width;
    upper = mid + width;
  };
  double prev_lower, prev_upper;
  bands(0, prev_lower, prev_upper);
  out[0] = kMissing;
  int direction = 1;
  for (std::size_t i = 1; i < n; ++i) {
    double lower, upper;
    bands(i, lower, upper);
    if (close[i] > prev_upper) {
      direction = 1;
    } else if (close[i] < prev_lower) {
      direction = -1;
    } else {
      if (direction > 0 && lower < prev_lower) lower = prev_lower;
      if (direction < 0 && upper > prev_upper) upper = prev_upper;
    }
    out[i] = direction > 0 ? lower : upper;
    prev_lower = lower;
    prev_upper = upper;
  }
}

bool supertrend_from_atr_in_domain(const double* high, const double* low, const double* atr,
                                   std::size_t n, std::int64_t length,
                                   double multiplier) noexcept {
  if (length < 1 || !(multiplier > 0.0) || !std::isfinite(multiplier)) return false;
  if (n < static_cast<std::uint64_t>(length) + 1) return false;
  if (!midpoint_quiet(high, low, n)) return false;
  if (atr == nullptr) return true;
  // atr's `all(isnan(atr))`: with no value the library returns None and the
  // supertrend fails on it.
  for (std::size_t i = 0; i < n; ++i)
    if (!is_missing(atr[i])) return true;
  return false;
}

}  // namespace tavrin::kernels
