// The scoring kernel: every row's score in one pass over the twelve columns,
// and the score of one row from its twelve values.
#pragma once

#include "frame/rolling.hpp"
#include "scoring/terms.hpp"

#include <cstddef>
#include <utility>

namespace tavrin::scoring {

using frame::ColumnView;

namespace detail {

template <std::size_t K, class Get>
inline double term_value(const Get& get) noexcept {
  constexpr Term t = kTerms[K];
  const double left = get(slot_of(t.left));
  const double right = t.right.is_column ? get(slot_of(t.right.column)) : value_of(t.right.threshold);
  // A comparison with NaN is false either way round, as numpy's is.
  const bool holds = t.op == Cmp::greater ? left > right : left < right;
  return holds ? value_of(t.if_true) : value_of(t.if_false);
}

template <class Get, std::size_t... K>
inline double score_of(const Get& get, std::index_sequence<K...>) noexcept {
  double s = 0.0;
  ((s += term_value<K>(get)), ...);  // left to right: the table's order
  return s;
}

}  // namespace detail

// 0.0 plus the fifteen terms, added in table order, each one double-precision
// addition: the sums numpy forms column by column. `get(slot)` is the row's
// value of kScoredColumns[slot].
template <class Get>
inline double score_one(const Get& get) noexcept {
  return detail::score_of(get, std::make_index_sequence<kTerms.size()>{});
}

// out[i] = the score of row i.
void score_rows(const ColumnView (&columns)[kScoredColumns.size()], Py_ssize_t rows,
                double* out) noexcept;

}  // namespace tavrin::scoring
