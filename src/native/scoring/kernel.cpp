#include "scoring/kernel.hpp"

namespace tavrin::scoring {

void score_rows(const ColumnView (&columns)[kScoredColumns.size()], Py_ssize_t rows,
                double* out) noexcept {
  for (Py_ssize_t i = 0; i < rows; ++i)
    out[i] = score_one([&](int slot) { return columns[slot].at(i); });
}

}  // namespace tavrin::scoring
