// Every indicator of the score, the score, Technical_Strength and its signal
// advanced together one bar at a time: what a live stream keeps between bars
// and what one pass over a whole table runs. Each row gives the bits the
// whole-column computation gives, as every piece is the kernels' own state.
//
// The state holds what the indicators carry from row to row (running sums,
// counts, exponential means, bands and directions, the first Supertrend
// windows, the RSI's last 20 values); the values that leave a moving mean's
// window are read from the history the caller keeps (Close for the averages,
// Technical_Strength for the signal), which every step is given.
#pragma once

#include "kernels/atr.hpp"
#include "kernels/common.hpp"
#include "kernels/macd.hpp"
#include "kernels/rsi.hpp"
#include "kernels/supertrend.hpp"
#include "scoring/kernel.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrin::scoring {

namespace strength {

inline constexpr std::int64_t kAtr = 14, kRsi = 14, kRsiSignal = 20;
inline constexpr std::int64_t kFast = 12, kSlow = 26, kMacdSignal = 9;
inline constexpr std::size_t kAverages[] = {10, 20, 50, 100, 200};
struct SupertrendParams {
  std::int64_t length;
  double multiplier;
};
inline constexpr SupertrendParams kSupertrends[] = {{14, 1.0}, {10, 3.0}};

// The table's rows from which pandas_ta returns a Supertrend (length + 1):
// below it the line is missing on every row.
inline constexpr std::size_t kSupertrendRows[] = {15, 11};
// Below this many rows some line is missing because the table is short.
inline constexpr std::size_t kShortTable = 15;

}  // namespace strength

// The inputs and outputs of a run of rows: the columns a step reads back.
struct Bars {
  const double* high;
  const double* low;
  const double* close;
  double* strength;  // Technical_Strength, written row by row
  double* signal;    // Technical_Strength_Signal
};

class StrengthState {
 public:
  // `shifted`: some bar of the table has High == Low (pandas_ta then adds
  // machine epsilon to every range).
  StrengthState(std::size_t signal_window, bool shifted) noexcept
      : atr_(strength::kAtr),
        rsi_(strength::kRsi, rsi_ring_.data(), strength::kRsi),
        rsi_signal_(strength::kRsiSignal),
        macd_(strength::kFast, strength::kSlow, strength::kMacdSignal, macd_ring_.data(),
              strength::kFast, strength::kSlow, strength::kMacdSignal),
        st_atr_{kernels::SupertrendAtr(strength::kSupertrends[0].length, shifted, first14_.data()),
                kernels::SupertrendAtr(strength::kSupertrends[1].length, shifted, first10_.data())},
        st_walk_{kernels::SupertrendWalk(strength::kSupertrends[0].multiplier),
                 kernels::SupertrendWalk(strength::kSupertrends[1].multiplier)},
        signal_(signal_window),
        averages_{kernels::detail::PandasMean(10), kernels::detail::PandasMean(20),
                  kernels::detail::PandasMean(50), kernels::detail::PandasMean(100),
                  kernels::detail::PandasMean(200)} {}

  // A copy keeps its own histories.
  StrengthState(const StrengthState& o) noexcept
      : rsi_ring_(o.rsi_ring_), macd_ring_(o.macd_ring_), rsi_values_(o.rsi_values_),
        first14_(o.first14_), first10_(o.first10_), atr_(o.atr_), rsi_(o.rsi_),
        rsi_signal_(o.rsi_signal_), macd_(o.macd_), st_atr_{o.st_atr_[0], o.st_atr_[1]},
        st_walk_{o.st_walk_[0], o.st_walk_[1]}, signal_(o.signal_),
        averages_{o.averages_[0], o.averages_[1], o.averages_[2], o.averages_[3], o.averages_[4]},
        rows_(o.rows_) {
    rebind();
  }
  StrengthState& operator=(const StrengthState& o) noexcept {
    if (this == &o) return *this;
    rsi_ring_ = o.rsi_ring_;
    macd_ring_ = o.macd_ring_;
    rsi_values_ = o.rsi_values_;
    first14_ = o.first14_;
    first10_ = o.first10_;
    atr_ = o.atr_;
    rsi_ = o.rsi_;
    rsi_signal_ = o.rsi_signal_;
    macd_ = o.macd_;
    for (std::size_t k = 0; k < 2; ++k) st_atr_[k] = o.st_atr_[k], st_walk_[k] = o.st_walk_[k];
    signal_ = o.signal_;
    for (std::size_t k = 0; k < 5; ++k) averages_[k] = o.averages_[k];
    rows_ = o.rows_;
    rebind();
    return *this;
  }

  // Where the indicators of rows [lo, lo + m) go for the score: row lo + j
  // of the column in slot k at column[k][j] (Close's slot unused: the
  // score reads Close itself), its ATR at atr[j].
  struct Out {
    double* column[kScoredColumns.size()];
    double* atr;
  };

  // The rows a run takes at a time.
  static constexpr std::size_t kBlock = 256;

  // Rows [from, to) of `bars` (from == rows()); rows before them are the
  // history. `lines[k]`: the k-th Supertrend exists for this table (it has
  // at least kSupertrendRows[k] rows), else it is missing on every row.
  //
  // The rows go by in blocks: the families of indicators take a block's rows
  // in turn, so that each loop holds its states in registers and one row's
  // chain overlaps the next row's work, and the score and signal follow. A
  // block's values are kept in `scratch`, the one area a run needs.
  void run(const Bars& bars, std::size_t from, std::size_t to, const bool (&lines)[2]) noexcept {
    constexpr std::size_t kColumns = kScoredColumns.size();
    double scratch[kColumns + 1][kBlock];  // the scored columns, then ATR_14
    Out out;
    for (std::size_t k = 0; k < kColumns; ++k) out.column[k] = scratch[k];
    out.atr = scratch[kColumns];
    for (std::size_t lo = from; lo < to; lo += kBlock) {
      const std::size_t m = to - lo < kBlock ? to - lo : kBlock;
      range_rows<true, true, true>(bars, lo, m, lines, out);
      averages_rows(bars.close, lo, m, out);
      rsi_rows(bars.close, lo, m, out);
      macd_rows(bars.close, lo, m, out);
      strength_rows(bars, lo, m, out);
      rows_ += m;
    }
  }

  // The indicators' steps over rows [lo, lo + m), each advancing only its
  // own states and writing only its own columns of `out`. A step's rows
  // follow the rows it took before; two steps touch nothing in common, so
  // they may run side by side on separate threads (then note_rows counts
  // the rows they took).

  // The ATR and the Supertrend lines asked for. Together they go side by
  // side: each is a chain of a division per row, and apart they wait on it.
  template <bool Atr, bool Line0, bool Line1>
  void range_rows(const Bars& bars, std::size_t lo, std::size_t m, const bool (&lines)[2],
                  const Out& out) noexcept {
    using kernels::detail::kMissing;
    constexpr bool kLine[2] = {Line0, Line1};
    kernels::AtrState atr = atr_;
    kernels::SupertrendAtr line_atr[2] = {st_atr_[0], st_atr_[1]};
    kernels::SupertrendWalk walk[2] = {st_walk_[0], st_walk_[1]};
    double *atr_out = out.atr, *line0 = out.column[kLineSlots[0]],
           *line1 = out.column[kLineSlots[1]];
    const double *high = bars.high, *low = bars.low, *close = bars.close;
    for (std::size_t j = 0, i = lo; j < m; ++j, ++i) {
      const double h = high[i], l = low[i], c = close[i];
      if constexpr (Atr) atr_out[j] = atr.next(h, l, c);
      // Both lines were built with one shift and have seen the same bars.
      if constexpr (Line0 || Line1) {
        const double range = line_atr[Line0 ? 0 : 1].true_range(h, l);
        if constexpr (Line0) line0[j] = walk[0].next(h, l, c, line_atr[0].advance(range, c));
        if constexpr (Line1) line1[j] = walk[1].next(h, l, c, line_atr[1].advance(range, c));
      }
    }
    for (std::size_t k = 0; k < 2; ++k) {
      if (!kLine[k]) continue;
      if (!lines[k])
        for (std::size_t j = 0; j < m; ++j) out.column[kLineSlots[k]][j] = kMissing;
      st_atr_[k] = line_atr[k];
      st_walk_[k] = walk[k];
    }
    if constexpr (Atr) atr_ = atr;
  }

  // The five moving averages of Close.
  void averages_rows(const double* close, std::size_t lo, std::size_t m, const Out& out) noexcept {
    if (averages_steady(close, lo, m)) {
      // Two means a loop: a pair's chains of additions overlap, and a
      // pair's sums still fit in registers.
      auto pair = [&](std::size_t a, std::size_t b) {
        kernels::detail::PandasMean* const means[] = {&averages_[a], &averages_[b]};
        double* const to[] = {out.column[kAverageSlots[a]], out.column[kAverageSlots[b]]};
        kernels::detail::PandasMean::run_steady(means, close, lo, m, to);
      };
      pair(0, 1);
      pair(2, 3);
      kernels::detail::PandasMean* const last[] = {&averages_[4]};
      double* const to[] = {out.column[kAverageSlots[4]]};
      kernels::detail::PandasMean::run_steady(last, close, lo, m, to);
      return;
    }
    for (std::size_t k = 0; k < 5; ++k) average_rows(k, close, lo, m, out);
  }

  // The k-th moving average alone: its steady loop where its own window
  // allows.
  void average_rows(std::size_t k, const double* close, std::size_t lo, std::size_t m,
                    const Out& out) noexcept {
    const std::size_t w = strength::kAverages[k];
    double* to = out.column[kAverageSlots[k]];
    if (lo >= w && averages_[k].steady() && kernels::detail::all_finite(close + (lo - w), m + w)) {
      kernels::detail::PandasMean* const mean[] = {&averages_[k]};
      double* const into[] = {to};
      kernels::detail::PandasMean::run_steady(mean, close, lo, m, into);
      return;
    }
    kernels::detail::PandasMean mean = averages_[k];
    for (std::size_t j = 0, i = lo; j < m; ++j, ++i)
      to[j] = mean.next(close[i], i >= w ? close[i - w] : 0.0);
    averages_[k] = mean;
  }

  // The RSI and its mean.
  void rsi_rows(const double* close, std::size_t lo, std::size_t m, const Out& out) noexcept {
    kernels::detail::PandasMean signal = rsi_signal_;
    constexpr auto kRing = static_cast<std::size_t>(strength::kRsiSignal);
    double *rsi_out = out.column[kRsiSlot], *signal_out = out.column[kRsiSignalSlot];
    for (std::size_t j = 0, i = lo, slot = lo % kRing; j < m; ++j, ++i) {
      const double rsi = rsi_.next(close[i]);
      rsi_out[j] = rsi;
      signal_out[j] = signal.next(rsi, rsi_values_[slot]);
      rsi_values_[slot] = rsi;
      if (++slot == kRing) slot = 0;
    }
    rsi_signal_ = signal;
  }

  // MACD and its signal.
  void macd_rows(const double* close, std::size_t lo, std::size_t m, const Out& out) noexcept {
    double *macd_out = out.column[kMacdSlot], *signal_out = out.column[kMacdSignalSlot];
    for (std::size_t j = 0; j < m; ++j) macd_out[j] = macd_.next(close[lo + j], signal_out[j]);
  }

  // Technical_Strength and its signal from the columns every step above
  // wrote. `in.atr` may be Technical_Strength's own rows.
  void strength_rows(const Bars& bars, std::size_t lo, std::size_t m, const Out& in) noexcept {
    score_rows(bars, lo, m, in);
    signal_rows(bars, lo, m);
  }

  // Technical_Strength alone: each row is its own, so a run's rows may go to
  // several threads.
  static void score_rows(const Bars& bars, std::size_t lo, std::size_t m, const Out& in) noexcept {
    const double* close = bars.close;
    const double* atr = in.atr;
    double* strength_out = bars.strength;
    for (std::size_t j = 0, i = lo; j < m; ++j, ++i)
      strength_out[i] =
          score_one([&](int k) { return k == kClose ? close[i] : in.column[k][j]; }) * atr[j];
  }

  // Technical_Strength_Signal, Technical_Strength of these rows written.
  void signal_rows(const Bars& bars, std::size_t lo, std::size_t m) noexcept {
    kernels::detail::PandasMean signal = signal_;
    const std::size_t w = signal.window();
    const double* strength_in = bars.strength;
    double* signal_out = bars.signal;
    for (std::size_t i = lo, end = lo + m; i < end; ++i)
      signal_out[i] = signal.next(strength_in[i], i >= w ? strength_in[i - w] : 0.0);
    signal_ = signal;
  }

  // After steps that ran on their own: the rows every step has now taken.
  void note_rows(std::size_t m) noexcept { rows_ += m; }

  // One row: run(bars, i, i + 1, lines).
  void step(const Bars& bars, std::size_t i, const bool (&lines)[2]) noexcept { run(bars, i, i + 1, lines); }

  std::size_t rows() const noexcept { return rows_; }
  bool shifted() const noexcept { return st_atr_[0].shifted(); }

  // Whether pandas_ta computes the two lines of this table quietly and with
  // the kernels' bits, as far as the state knows: the first window's sum did
  // not overflow and some ATR input is finite (once the table has that many
  // rows). The per-bar part (hl2's add) is the caller's to count.
  bool supertrends_in_domain(const bool (&lines)[2]) const noexcept {
    for (std::size_t k = 0; k < 2; ++k)
      if (lines[k] && (st_atr_[k].first_overflowed() || !st_atr_[k].finite_input())) return false;
    return true;
  }

 private:
  static constexpr int kClose = slot_of(S::Close), kRsiSlot = slot_of(S::RSI),
                       kRsiSignalSlot = slot_of(S::RSI_Signal), kMacdSlot = slot_of(S::MACD),
                       kMacdSignalSlot = slot_of(S::MACD_Signal);
  static constexpr int kAverageSlots[] = {slot_of(S::SMA_10), slot_of(S::SMA_20),
                                          slot_of(S::SMA_50), slot_of(S::SMA_100),
                                          slot_of(S::SMA_200)};
  static constexpr int kLineSlots[] = {slot_of(S::Supertrend_14_1), slot_of(S::Supertrend_10_3)};

  // Whether the averages may take rows [lo, lo + m) by run_steady: each
  // window full of present values, and every Close from the longest
  // window's start before lo on finite.
  bool averages_steady(const double* close, std::size_t lo, std::size_t m) const noexcept {
    constexpr std::size_t longest = strength::kAverages[4];
    if (lo < longest) return false;
    for (const auto& mean : averages_)
      if (!mean.steady()) return false;
    return kernels::detail::all_finite(close + (lo - longest), m + longest);
  }

  void rebind() noexcept {
    rsi_.rebind(rsi_ring_.data(), strength::kRsi);
    macd_.rebind(macd_ring_.data(), strength::kFast, strength::kSlow);
    st_atr_[0].rebind(first14_.data());
    st_atr_[1].rebind(first10_.data());
  }

  std::array<kernels::detail::RunningTotals, 2 * strength::kRsi> rsi_ring_{};
  std::array<kernels::detail::RunningTotals,
             strength::kFast + strength::kSlow + strength::kMacdSignal>
      macd_ring_{};
  std::array<double, strength::kRsiSignal> rsi_values_{};
  std::array<double, 14> first14_{};
  std::array<double, 10> first10_{};
  kernels::AtrState atr_;
  kernels::RsiState rsi_;
  kernels::detail::PandasMean rsi_signal_;
  kernels::MacdState macd_;
  kernels::SupertrendAtr st_atr_[2];
  kernels::SupertrendWalk st_walk_[2];
  kernels::detail::PandasMean signal_;
  kernels::detail::PandasMean averages_[5];
  std::size_t rows_ = 0;
};

// Which Supertrend lines a table of `rows` rows has.
inline void supertrend_lines(std::size_t rows, bool (&lines)[2]) noexcept {
  lines[0] = rows >= strength::kSupertrendRows[0];
  lines[1] = rows >= strength::kSupertrendRows[1];
}

}  // namespace tavrin::scoring
