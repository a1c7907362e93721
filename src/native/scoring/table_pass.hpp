// The one pass over a whole table: every indicator, the score,
// Technical_Strength and its signal from High, Low and Close. A short table
// takes the sequential pass (StrengthState::run); a long one has the native
// worker threads compute the indicators' families side by side, each on a
// thread of its own through a run of rows and leaving the bits of the score
// terms it decides, with the score and signal following them segment by
// segment on another. Both give the same bits:
// every indicator's state takes the same rows in the same order as in the
// sequential pass, and a row's score is the same lookup of the same mask.
#pragma once

#include "scoring/strength_state.hpp"

#include <cstddef>

namespace tavrin::scoring {

// From this many rows a table takes the parallel pass, where the process
// may use more than one thread: below it the handoffs to the workers cost
// more than the families gain by running apart.
inline constexpr std::size_t kParallelRows = 5'000;

// The parallel pass scores a table this many rows at a time behind the
// indicators (whole blocks of the sequential pass), and hands the workers
// kPassRun rows at a time: a few milliseconds of work, after which the
// caller sees Ctrl-C.
inline constexpr std::size_t kPassSegment = 64 * 256;
inline constexpr std::size_t kPassRun = 16 * kPassSegment;

// Rows [0, rows) of `bars` from a fresh state with this signal window and
// ranges' shift: the sequential pass below kParallelRows, else the parallel
// one. The floating-point environment is the caller's to have asked about;
// the workers compute under it. Returns 0, or -1 with the exception set
// when a signal handler raised while the workers ran (the outputs are then
// unspecified).
int run_table(const Bars& bars, std::size_t rows, std::size_t signal_window,
              bool shifted) noexcept;

// Each pass on its own, whatever the row count: for the tests that hold the
// two to the same bits. `threads` as pool::run takes it.
void run_table_sequential(const Bars& bars, std::size_t rows, std::size_t signal_window,
                          bool shifted) noexcept;
int run_table_parallel(const Bars& bars, std::size_t rows, std::size_t signal_window,
                       bool shifted, std::size_t threads = 0) noexcept;

}  // namespace tavrin::scoring
