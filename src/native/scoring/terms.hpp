// The fifteen score terms. Every path that scores reads this table.
#pragma once

#include "core/columns.hpp"
#include "core/state.hpp"
#include "core/statements.hpp"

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
  Stmt statement;  // whose line a failure of the term reports
};

inline constexpr std::array<Term, 15> kTerms = {{
    {S::Close, Cmp::greater, column(S::SMA_10), N::f0_05, N::fm0_05, Stmt::term_close_sma_10},
    {S::SMA_10, Cmp::greater, column(S::SMA_20), N::f0_1, N::fm0_1, Stmt::term_sma_10_sma_20},
    {S::SMA_20, Cmp::greater, column(S::SMA_50), N::f0_2, N::fm0_2, Stmt::term_sma_20_sma_50},
    {S::SMA_50, Cmp::greater, column(S::SMA_100), N::f0_3, N::fm0_3, Stmt::term_sma_50_sma_100},
    {S::SMA_100, Cmp::greater, column(S::SMA_200), N::f0_5, N::fm0_5, Stmt::term_sma_100_sma_200},
    {S::RSI, Cmp::greater, threshold(N::i50), N::f0_1, N::fm0_1, Stmt::term_rsi_50},
    {S::RSI_Signal, Cmp::greater, threshold(N::i50), N::f0_2, N::fm0_2, Stmt::term_rsi_signal_50},
    {S::RSI, Cmp::greater, column(S::RSI_Signal), N::f0_1, N::fm0_1, Stmt::term_rsi_rsi_signal},
    {S::RSI, Cmp::greater, threshold(N::i70), N::fm0_1, N::i0, Stmt::term_rsi_70},
    {S::RSI, Cmp::less, threshold(N::i30), N::f0_1, N::i0, Stmt::term_rsi_30},
    {S::MACD, Cmp::greater, column(S::MACD_Signal), N::f0_1, N::fm0_1, Stmt::term_macd_macd_signal},
    {S::MACD, Cmp::greater, threshold(N::i0), N::f0_1, N::fm0_1, Stmt::term_macd_0},
    {S::MACD_Signal, Cmp::greater, threshold(N::i0), N::f0_2, N::fm0_2, Stmt::term_macd_signal_0},
    {S::Close, Cmp::greater, column(S::Supertrend_14_1), N::f0_2, N::fm0_2, Stmt::term_close_supertrend_14_1},
    {S::Close, Cmp::greater, column(S::Supertrend_10_3), N::f0_2, N::fm0_2, Stmt::term_close_supertrend_10_3},
}};

// The columns the terms read, in the order the fast kernel holds them.
inline constexpr auto& kScoredColumns = columns::kScored;

constexpr int slot_of(S column) { return columns::slot(kScoredColumns, column); }

// Every column a term reads has a slot.
static_assert([] {
  for (const Term& t : kTerms)
    if (slot_of(t.left) < 0 || (t.right.is_column && slot_of(t.right.column) < 0)) return false;
  return true;
}());

}  // namespace tavrin::scoring
