// The fifteen score terms. Every path that scores reads this table.
#pragma once

#include "module/constants.hpp"

#include <array>

namespace tavrin::scoring {

enum class Cmp : std::uint8_t { greater, less };

// A column of the working copy, or an integer threshold.
struct Operand {
  bool is_column;
  S column;
  N threshold;
};
constexpr Operand column(S c) { return {true, c, N::i0}; }
constexpr Operand threshold(N t) { return {false, S::Close, t}; }

struct Term {
  S left;
  Cmp op;
  Operand right;
  N if_true;
  N if_false;
  int line;
};

inline constexpr std::array<Term, 15> kTerms = {{
    {S::Close, Cmp::greater, column(S::SMA_10), N::f0_05, N::fm0_05, 42},
    {S::SMA_10, Cmp::greater, column(S::SMA_20), N::f0_1, N::fm0_1, 43},
    {S::SMA_20, Cmp::greater, column(S::SMA_50), N::f0_2, N::fm0_2, 44},
    {S::SMA_50, Cmp::greater, column(S::SMA_100), N::f0_3, N::fm0_3, 45},
    {S::SMA_100, Cmp::greater, column(S::SMA_200), N::f0_5, N::fm0_5, 46},
    {S::RSI, Cmp::greater, threshold(N::i50), N::f0_1, N::fm0_1, 48},
    {S::RSI_Signal, Cmp::greater, threshold(N::i50), N::f0_2, N::fm0_2, 49},
    {S::RSI, Cmp::greater, column(S::RSI_Signal), N::f0_1, N::fm0_1, 50},
    {S::RSI, Cmp::greater, threshold(N::i70), N::fm0_1, N::i0, 51},
    {S::RSI, Cmp::less, threshold(N::i30), N::f0_1, N::i0, 52},
    {S::MACD, Cmp::greater, column(S::MACD_Signal), N::f0_1, N::fm0_1, 54},
    {S::MACD, Cmp::greater, threshold(N::i0), N::f0_1, N::fm0_1, 55},
    {S::MACD_Signal, Cmp::greater, threshold(N::i0), N::f0_2, N::fm0_2, 56},
    {S::Close, Cmp::greater, column(S::Supertrend_14_1), N::f0_2, N::fm0_2, 58},
    {S::Close, Cmp::greater, column(S::Supertrend_10_3), N::f0_2, N::fm0_2, 59},
}};

// The columns the terms read, in the order the fast kernel holds them.
inline constexpr std::array<S, 12> kScoredColumns = {
    S::Close, S::SMA_10, S::SMA_20, S::SMA_50, S::SMA_100, S::SMA_200,
    S::Supertrend_14_1, S::Supertrend_10_3, S::RSI, S::RSI_Signal, S::MACD, S::MACD_Signal};

constexpr int slot_of(S column) {
  for (std::size_t i = 0; i < kScoredColumns.size(); ++i)
    if (kScoredColumns[i] == column) return static_cast<int>(i);
  return -1;
}

// Every column a term reads has a slot.
static_assert([] {
  for (const Term& t : kTerms)
    if (slot_of(t.left) < 0 || (t.right.is_column && slot_of(t.right.column) < 0)) return false;
  return true;
}());

}  // namespace tavrin::scoring
