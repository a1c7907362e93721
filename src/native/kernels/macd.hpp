// vbt.MACD.run(close, fast_window=F, slow_window=S, signal_window=G) outputs
// `macd` and `signal` with vectorbt 1.0's defaults (macd_ewm=False,
// signal_ewm=False): rolling_mean_1d_nb of close over F and over S (min_periods
// equal to the window), their difference, and its rolling_mean_1d_nb over G.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::kernels {

// out_macd[0..n) and out_signal[0..n) receive the two columns. Returns false,
// with both unspecified, only when the rolling sums' history
// (min(F, n) + min(S, n) + min(G, n) entries) cannot be allocated.
// Memory-safe for any windows; the output matches the library only where
// macd_in_domain holds.
bool macd(const double* close, std::size_t n, std::int64_t fast, std::int64_t slow,
          std::int64_t signal, double* out_macd, double* out_signal) noexcept;

// The library returns these bits and emits no warning for every value of the
// input once the windows are valid.
bool macd_in_domain(const double* close, std::size_t n, std::int64_t fast, std::int64_t slow,
                    std::int64_t signal) noexcept;

}  // namespace tavrin::kernels
