// pandas' rolling mean over a fixed window, computed natively.
#pragma once

#include <Python.h>

#include <cstring>

namespace tavrin::frame {

// A one-dimensional float64 array read in place: `stride` is in bytes.
struct ColumnView {
  const char* data = nullptr;
  Py_ssize_t stride = 0;
  double at(Py_ssize_t i) const noexcept {
    double v;
    std::memcpy(&v, data + i * stride, sizeof v);
    return v;
  }
};

// out[i] = Series(values).rolling(window).mean()[i] for a float64 series, to
// the bit: the same compensated running sum, the same handling of runs of one
// value and of sign, infinities treated as missing as pandas does before it
// aggregates. `window` >= 1.
void rolling_mean(const ColumnView& values, Py_ssize_t rows, Py_ssize_t window,
                  double* out) noexcept;

}  // namespace tavrin::frame
