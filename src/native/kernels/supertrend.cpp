#include "kernels/supertrend.hpp"

#include <cmath>
#include <cstdint>

namespace tavrin::kernels {

using detail::is_missing;
using detail::kMissing;

namespace {

bool any_zero_range(const double* high, const double* low, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (detail::shifts_ranges(high[i], low[i])) return true;
  return false;
}

// tr[0:L].mean() from the table: the filled sum over the count of present values.
template <class Add>
double first_mean(const double* high, const double* low, const double* close, std::size_t length,
                  bool shifted, Add& add) noexcept {
  auto tr = [&](std::size_t i) {
    return detail::supertrend_true_range(high[i], low[i], i > 0 ? &close[i - 1] : nullptr, shifted);
  };
  std::size_t count = 0;
  for (std::size_t i = 0; i < length; ++i) count += !is_missing(tr(i));
  const double sum = detail::numpy_sum(
      [&](std::size_t i) {
        const double v = tr(i);
        return is_missing(v) ? 0.0 : v;
      },
      length, add);
  return count > 0 ? sum / static_cast<double>(count) : kMissing;
}

}  // namespace

void supertrend(const double* high, const double* low, const double* close, std::size_t n,
                std::int64_t length, double multiplier, double* out) noexcept {
  if (length < 1 || n < static_cast<std::uint64_t>(length) + 1) {
    for (std::size_t i = 0; i < n; ++i) out[i] = kMissing;
    return;
  }
  const bool shifted = any_zero_range(high, low, n);
  SupertrendAtr atr(length, shifted, nullptr);
  auto plain = [](double a, double b) { return a + b; };
  atr.set_first(first_mean(high, low, close, static_cast<std::size_t>(length), shifted, plain));
  SupertrendWalk walk(multiplier);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = walk.next(high[i], low[i], close[i], atr.next(high[i], low[i], close[i]));
}

bool supertrend_in_domain(const double* high, const double* low, const double* close,
                          std::size_t n, std::int64_t length, double multiplier) noexcept {
  if (!supertrend_parameters_in_domain(n, length, multiplier)) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!detail::hl2_in_domain(high[i], low[i])) return false;
  return supertrend_windows_in_domain(high, low, close, n, length, any_zero_range(high, low, n));
}

bool supertrend_parameters_in_domain(std::size_t n, std::int64_t length, double multiplier) noexcept {
  // pandas_ta replaces a length below 1 by 7 and a multiplier that is not
  // above 0 (NaN included) by 3.0.
  if (length < 1 || !(multiplier > 0.0)) return false;
  // An infinite multiplier makes inf * 0 = -NaN widths, which meet hl2's NaN in an add.
  if (!std::isfinite(multiplier)) return false;
  // Fewer than L + 1 rows: the library returns None, not a column.
  return n >= static_cast<std::uint64_t>(length) + 1;
}

bool supertrend_windows_in_domain(const double* high, const double* low, const double* close,
                                  std::size_t n, std::int64_t length, bool shifted) noexcept {
  const auto L = static_cast<std::size_t>(length);
  // The first-window sum must not overflow (a RuntimeWarning).
  detail::OverflowWatch watch;
  const double first = first_mean(high, low, close, L, shifted, watch);
  if (watch.overflowed) return false;
  // No ATR value at all (all true ranges missing or infinite): the library
  // fails with a TypeError.
  if (std::isfinite(first)) return true;
  for (std::size_t i = L; i < n; ++i)
    if (std::isfinite(detail::supertrend_true_range(high[i], low[i], &close[i - 1], shifted)))
      return true;
  return false;
}

// --- from ATR values given -----------------------------------------------------

namespace {

// hl2 adds the raw arrays, where numpy warns of what the sum meets.
bool midpoint_quiet(const double* high, const double* low, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (!detail::hl2_in_domain(high[i], low[i])) return false;
  return true;
}

}  // namespace

void supertrend_from_atr(const double* high, const double* low, const double* close,
                         const double* atr, std::size_t n, double multiplier,
                         double* out) noexcept {
  // The series arithmetic of the library (multiplier * atr, hl2 -+ it) runs
  // under numpy's ignore-all error state: no warning whatever the values.
  // atr[i] is read before out[i] is written, so the two may be one array.
  SupertrendWalk walk(multiplier);
  for (std::size_t i = 0; i < n; ++i) out[i] = walk.next(high[i], low[i], close[i], atr[i]);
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
