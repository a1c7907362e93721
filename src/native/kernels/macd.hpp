// vbt.MACD.run(close, fast_window=F, slow_window=S, signal_window=G) outputs
// `macd` and `signal` with vectorbt 1.0's defaults (macd_ewm=False,
// signal_ewm=False): rolling_mean_1d_nb of close over F and over S (min_periods
// equal to the window), their difference, and its rolling_mean_1d_nb over G.
#pragma once

#include "kernels/common.hpp"

#include <cstddef>
#include <cstdint>

namespace tavrin::kernels {

// What MACD carries from row to row: three rolling means' running sums and
// counts with their histories. `ring` holds f + s + g entries, each the
// window's min(window, rows the state will see).
class MacdState {
 public:
  MacdState(std::int64_t fast, std::int64_t slow, std::int64_t signal,
            detail::RunningTotals* ring, std::size_t f, std::size_t s, std::size_t g) noexcept
      : fast_(fast, ring, f), slow_(slow, ring + f, s), signal_(signal, ring + f + s, g) {}

  void rebind(detail::RunningTotals* ring, std::size_t f, std::size_t s) noexcept {
    fast_.rebind(ring);
    slow_.rebind(ring + f);
    signal_.rebind(ring + f + s);
  }

  // The MACD line of this close, and its signal in `signal`.
  double next(double close, double& signal) noexcept {
    const double line = fast_.next(close) - slow_.next(close);
    signal = signal_.next(line);
    return line;
  }

 private:
  detail::RollingMean fast_, slow_, signal_;
};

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
