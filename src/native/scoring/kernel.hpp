// The scoring kernel: every row's score in one pass over the twelve columns.
#pragma once

#include "scoring/terms.hpp"

#include <cstddef>

namespace tavrin::scoring {

struct ColumnView {
  const char* data;
  Py_ssize_t stride;  // in bytes
  double at(Py_ssize_t i) const noexcept {
    double v;
    __builtin_memcpy(&v, data + i * stride, sizeof v);
    return v;
  }
};

// out[i] = 0.0 plus the fifteen terms of row i, added in table order, each one
// double-precision addition: the sums numpy forms column by column.
void score_rows(const ColumnView (&columns)[kScoredColumns.size()], Py_ssize_t rows,
                double* out) noexcept;

}  // namespace tavrin::scoring
