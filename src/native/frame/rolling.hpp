// pandas' rolling mean over a fixed window, computed natively.
#pragma once

#include <Python.h>

namespace tavrin::frame {

// out[i] = Series(values).rolling(window).mean()[i] for a float64 series, to
// the bit: the same compensated running sum, the same handling of runs of one
// value and of sign, infinities treated as missing as pandas does before it
// aggregates. `window` >= 1. `values` is read through `stride` (bytes).
void rolling_mean(const char* values, Py_ssize_t stride, Py_ssize_t rows, Py_ssize_t window,
                  double* out) noexcept;

}  // namespace tavrin::frame
