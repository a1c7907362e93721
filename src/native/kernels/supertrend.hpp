// pandas_ta 0.4.71b0's supertrend(high, low, close, length=L, multiplier=M)
// column SUPERT_{L}_{M}, as pandas 2.3 and numpy 2.2 compute it without TA-Lib:
// non_zero_range's epsilon added to every range once any range is zero,
// true_range's skip-missing max, atr's first value as pandas' skip-missing mean
// of the first L true ranges (numpy's pairwise sum), then pandas' ewm
// (alpha = 1/L, adjust=False) with infinities dropped, hl2's midpoint and the
// band walk, holding each band while the direction carries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::kernels {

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

}  // namespace tavrin::kernels
