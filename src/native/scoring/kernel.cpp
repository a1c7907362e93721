#include "scoring/kernel.hpp"

#include <utility>

namespace tavrin::scoring {

namespace {

template <std::size_t K>
inline double term_value(const ColumnView* columns, Py_ssize_t i) noexcept {
  constexpr Term t = kTerms[K];
  const double left = columns[slot_of(t.left)].at(i);
  const double right = t.right.is_column ? columns[slot_of(t.right.column)].at(i)
                                         : value_of(t.right.threshold);
  // A comparison with NaN is false either way round, as numpy's is.
  const bool holds = t.op == Cmp::greater ? left > right : left < right;
  return holds ? value_of(t.if_true) : value_of(t.if_false);
}

template <std::size_t... K>
inline double score_row(const ColumnView* columns, Py_ssize_t i,
                        std::index_sequence<K...>) noexcept {
  double s = 0.0;
  ((s += term_value<K>(columns, i)), ...);  // left to right: the table's order
  return s;
}

}  // namespace

void score_rows(const ColumnView (&columns)[kScoredColumns.size()], Py_ssize_t rows,
                double* out) noexcept {
  for (Py_ssize_t i = 0; i < rows; ++i)
    out[i] = score_row(columns, i, std::make_index_sequence<kTerms.size()>{});
}

}  // namespace tavrin::scoring
