// vbt.ATR.run(high, low, close, window=W).atr with vectorbt 1.0's defaults
// (ewm=True, adjust=False), as its numba kernels compute it: true_range_nb
// (row 0 is high - low as it stands, negative when High is below Low; later
// rows take Python's max of it and the two gaps' magnitudes) and
// ewm_mean_1d_nb with span = W and min_periods = W.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::kernels {

// out[0..n) receives the ATR column. Memory-safe for any window; the output
// matches the library only where atr_in_domain holds.
void atr(const double* high, const double* low, const double* close, std::size_t n,
         std::int64_t window, double* out) noexcept;

// The library returns these bits and emits no warning for every value of the
// inputs (numba raises no floating-point warnings) once the window is valid.
bool atr_in_domain(const double* high, const double* low, const double* close, std::size_t n,
                   std::int64_t window) noexcept;

}  // namespace tavrin::kernels
