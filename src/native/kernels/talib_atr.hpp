// talib.ATR(high, low, close, timeperiod) on float64 arrays as TA-Lib 0.8.3
// and 0.8.4 compute it where their C library takes its fused multiply-add
// build (an x86-64 CPU with FMA; the library chooses its build at load):
// - the rows before the first with High, Low and Close all present are
//   skipped (with none present, the last row counts as the first), and the
//   output starts from that row `begin`;
// - the true range of a row after it: High - Low, replaced by
//   |previous Close - High| and then by |previous Close - Low| when either
//   compares greater, so that a missing previous Close leaves High - Low
//   alone and a missing High or Low makes the range missing;
// - the first value, at row begin + timeperiod: the true ranges of rows
//   begin + 1 .. begin + timeperiod summed left to right from 0.0, over
//   timeperiod;
// - each later value fma(previous, b, range * a) with b = (timeperiod - 1) /
//   timeperiod and a = 1.0 - b: one missing range leaves every later value
//   missing;
// - the values before begin + timeperiod + unstable (TA-Lib's unstable
//   period for the ATR) are NaN, as are all of them when the table has too
//   few rows.
// The kernel takes the same operations in the same order, so that NaN made
// by arithmetic from the positive quiet NaN keeps its bits too; where NaN of
// other bits meet (two payloads, inf - inf) the library's choice of operand
// is not modelled.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::kernels {

// TA-Lib's own bounds: timeperiod 1 to 100000, an unstable period from 0.
bool talib_atr_in_domain(std::int64_t timeperiod, std::int64_t unstable) noexcept;

// out[0..n) receives the ATR. Never allocates; outside talib_atr_in_domain
// every value is NaN.
void talib_atr(const double* high, const double* low, const double* close, std::size_t n,
               std::int64_t timeperiod, std::int64_t unstable, double* out) noexcept;

}  // namespace tavrin::kernels
