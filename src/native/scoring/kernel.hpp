// The scoring kernel: every row's score in one pass over the twelve columns.
#pragma once

#include "frame/rolling.hpp"
#include "scoring/terms.hpp"

#include <cstddef>

namespace tavrin::scoring {

using frame::ColumnView;

// out[i] = 0.0 plus the fifteen terms of row i, added in table order, each one
// double-precision addition: the sums numpy forms column by column.
void score_rows(const ColumnView (&columns)[kScoredColumns.size()], Py_ssize_t rows,
                double* out) noexcept;

}  // namespace tavrin::scoring
