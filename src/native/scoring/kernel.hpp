// The scoring kernel: every row's score in one pass over the twelve columns,
// and the score of one row from its twelve values.
#pragma once

#include "frame/rolling.hpp"
#include "scoring/terms.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace tavrin::scoring {

using frame::ColumnView;

namespace detail {

// Bit K of a row's mask: whether term K holds.
template <std::size_t K, class Get>
inline unsigned term_holds(const Get& get) noexcept {
  constexpr Term t = kTerms[K];
  constexpr int left_slot = slot_of(t.left);
  constexpr int right_slot = t.right.is_column ? slot_of(t.right.column) : -1;
  constexpr double threshold = t.right.is_column ? 0.0 : value_of(t.right.threshold);
  const double left = get(left_slot);
  double right;
  if constexpr (right_slot >= 0)
    right = get(right_slot);
  else
    right = threshold;
  // A comparison with NaN is false either way round, as numpy's is.
  const bool holds = t.op == Cmp::greater ? left > right : left < right;
  return static_cast<unsigned>(holds) << K;
}

template <unsigned Terms, std::size_t K, class Get>
inline unsigned term_holds_if(const Get& get) noexcept {
  if constexpr ((Terms >> K & 1u) != 0)
    return term_holds<K>(get);
  else
    return 0;
}

template <unsigned Terms, class Get, std::size_t... K>
inline unsigned mask_of(const Get& get, std::index_sequence<K...>) noexcept {
  return (term_holds_if<Terms, K>(get) | ...);
}

inline constexpr std::size_t kMasks = std::size_t{1} << kTerms.size();
inline constexpr unsigned kAllTerms = static_cast<unsigned>(kMasks - 1);

// The score of every mask: 0.0 plus the fifteen terms, added in table
// order, each one double-precision addition (the sums numpy forms column by
// column). Formed once, at compile time, in kernel.cpp.
extern const std::array<double, kMasks> kScores;

}  // namespace detail

// Which terms hold on a row: bit K for kTerms[K]. `get(slot)` is the row's
// value of kScoredColumns[slot].
template <class Get>
inline unsigned score_mask(const Get& get) noexcept {
  return detail::mask_of<detail::kAllTerms>(get, std::make_index_sequence<kTerms.size()>{});
}

// The bits of score_mask for the terms in `Terms` (bit K for kTerms[K]),
// the others 0: `get` is asked only for the columns those terms read. The
// masks of terms apart OR together into score_mask's.
template <unsigned Terms, class Get>
inline unsigned score_mask_of(const Get& get) noexcept {
  return detail::mask_of<Terms>(get, std::make_index_sequence<kTerms.size()>{});
}

// The score of a row from its mask.
inline double score_of_mask(unsigned mask) noexcept { return detail::kScores[mask]; }

// The row's score. A row's terms are chosen by comparisons its values decide,
// so the score is a lookup: no branch on a comparison, no chain of fifteen
// additions per row.
template <class Get>
inline double score_one(const Get& get) noexcept {
  return detail::kScores[score_mask(get)];
}

// out[i] = the score of row i.
void score_rows(const ColumnView (&columns)[kScoredColumns.size()], Py_ssize_t rows,
                double* out) noexcept;

// out[i] = the mask of row i (score_mask, exact in a double): the terms whose
// weights make out[i]'s score.
void mask_rows(const ColumnView (&columns)[kScoredColumns.size()], Py_ssize_t rows,
               double* out) noexcept;

}  // namespace tavrin::scoring
