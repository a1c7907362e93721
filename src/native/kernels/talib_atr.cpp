/*
 * Fills the output in one forward pass: every row starts missing, leading incomplete rows are
 * skipped, a plain mean seeds the average, and a recurrence carries it to the last row. The seed
 * and the recurrence share one range helper, and the domain check runs before the casts to
 * unsigned.
 */
#include "kernels/talib_atr.hpp"

#include "kernels/common.hpp"

#include <cmath>

namespace tavrin::kernels {

namespace {

// TA-Lib's true range: the range as it stands, then each gap's magnitude
// when it compares greater.
double true_range(double high, double low, double prev_close) noexcept {
  double greatest = high - low;
  const double up = std::fabs(prev_close - high);
  // Comparisons with NaN are false, so a missing range survives a finite gap; std::fmax would drop
  // it.
  greatest = up > greatest ? up : greatest;
  const double down = std::fabs(prev_close - low);
  return down > greatest ? down : greatest;
}

}  // namespace

bool talib_atr_in_domain(std::int64_t timeperiod, std::int64_t unstable) noexcept {
  return timeperiod >= 1 && timeperiod <= 100000 && unstable >= 0;
}

void talib_atr(const double* high, const double* low, const double* close, std::size_t n,
               std::int64_t timeperiod, std::int64_t unstable, double* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = detail::kMissing;
  if (n == 0 || !talib_atr_in_domain(timeperiod, unstable)) return;
  std::size_t begin = 0;
  while (begin < n && (detail::is_missing(high[begin]) || detail::is_missing(low[begin]) ||
                       detail::is_missing(close[begin])))
    ++begin;
  // Keeps n - begin - 1 at zero instead of wrapping, so the length check below returns.
  if (begin == n) begin = n - 1;
  const auto period = static_cast<std::size_t>(timeperiod);
  const auto shown = static_cast<std::size_t>(unstable);
  // The first value shown needs period + unstable ranges after the first row.
  if (n - begin - 1 < period || n - begin - 1 - period < shown) return;
  double sum = 0.0;
  for (std::size_t i = begin + 1; i <= begin + period; ++i)
    sum = sum + true_range(high[i], low[i], close[i - 1]);
  const double keep = static_cast<double>(timeperiod - 1) / static_cast<double>(timeperiod);
  const double take = 1.0 - keep;
  double atr = sum / static_cast<double>(timeperiod);
  // With begin 2, period 14 and unstable 3, the seed belongs to row 16 and output starts at row
  // 19.
  const std::size_t first_shown = begin + period + shown;
  if (shown == 0) out[first_shown] = atr;
  for (std::size_t i = begin + period + 1; i < n; ++i) {
    // Hidden rows are computed too, since each value needs the one before.
    atr = std::fma(atr, keep, true_range(high[i], low[i], close[i - 1]) * take);
    if (i >= first_shown) out[i] = atr;
  }
}

}  // namespace tavrin::kernels
