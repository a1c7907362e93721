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
  constexpr int left_slot = slot_of(t.left);
  constexpr int right_slot = t.right.is_column ? slot_of(t.right.column) : -1;
  constexpr double threshold = t.right.is_column ? 0.0 : value_of(t.right.threshold);
  constexpr double if_true = value_of(t.if_true), if_false = value_of(t.if_false);
  const double left = get(left_slot);
  double right;
  if constexpr (right_slot >= 0)
    right = get(right_slot);
  else
    right = threshold;
  // A comparison with NaN is false either way round, as numpy's is.
  const bool holds = t.op == Cmp::greater ? left > right : left < right;
  return holds ? if_true : if_false;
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
