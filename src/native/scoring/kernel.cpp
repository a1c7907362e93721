/*
 * Tabulates the score of every possible mask at compile time, so that scoring a row only compares
 * its values and looks up the sum.
 */
#include "scoring/kernel.hpp"

namespace tavrin::scoring {

namespace detail {

extern constexpr std::array<double, kMasks> kScores = [] {
  std::array<double, kMasks> out{};
  for (std::size_t mask = 0; mask < kMasks; ++mask) {
    double s = 0.0;
    // A clear bit adds its term's if_false: mask 5 takes if_true for terms 0 and 2 only.
    for (std::size_t k = 0; k < kTerms.size(); ++k)
      s += (mask >> k & 1) ? value_of(kTerms[k].if_true) : value_of(kTerms[k].if_false);
    out[mask] = s;
  }
  return out;
}();

}  // namespace detail

void score_rows(const ColumnView (&columns)[kScoredColumns.size()], Py_ssize_t rows,
                double* out) noexcept {
  for (Py_ssize_t i = 0; i < rows; ++i)
    out[i] = score_one([&](int slot) { return columns[slot].at(i); });
}

// Over the same views, kScores at out[i] is what score_rows writes for row i.
void mask_rows(const ColumnView (&columns)[kScoredColumns.size()], Py_ssize_t rows,
               double* out) noexcept {
  for (Py_ssize_t i = 0; i < rows; ++i)
    out[i] = static_cast<double>(score_mask([&](int slot) { return columns[slot].at(i); }));
}

}  // namespace tavrin::scoring
