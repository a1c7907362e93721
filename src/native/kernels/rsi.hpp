// vbt.RSI.run(close, window=W).rsi with vectorbt 1.0's defaults (ewm=False):
// rsi_cache_nb's gains and losses from diff_nb, their rolling_mean_1d_nb with
// min_periods = W, and rsi_apply_nb's 100 - 100 / (1 + gain / loss).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::kernels {

// out[0..n) receives the RSI column. Returns false, with out unspecified, only
// when the two rolling sums' history (2 * min(window, n) entries) cannot be
// allocated. Memory-safe for any window; the output matches the library only
// where rsi_in_domain holds.
bool rsi(const double* close, std::size_t n, std::int64_t window, double* out) noexcept;

// The library returns these bits and emits no warning for every value of the
// input once the window is valid.
bool rsi_in_domain(const double* close, std::size_t n, std::int64_t window) noexcept;

}  // namespace tavrin::kernels
