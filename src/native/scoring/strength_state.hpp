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

  // Row `i` (the next row: i == rows()) of `bars`; rows before it are the
  // history. `lines[k]`: the k-th Supertrend exists for this table (it has
  // at least kSupertrendRows[k] rows), else it is missing on every row.
  void step(const Bars& bars, std::size_t i, const bool (&lines)[2]) noexcept {
    using kernels::detail::kMissing;
    const double h = bars.high[i], l = bars.low[i], c = bars.close[i];
    double v[kScoredColumns.size()];
    v[slot_of(S::Close)] = c;
    const double atr = atr_.next(h, l, c);
    constexpr S kAverageNames[] = {S::SMA_10, S::SMA_20, S::SMA_50, S::SMA_100, S::SMA_200};
    for (std::size_t k = 0; k < 5; ++k) {
      const std::size_t w = strength::kAverages[k];
      v[slot_of(kAverageNames[k])] = averages_[k].next(c, i >= w ? bars.close[i - w] : 0.0);
    }
    constexpr S kLines[] = {S::Supertrend_14_1, S::Supertrend_10_3};
    for (std::size_t k = 0; k < 2; ++k) {
      const double line = st_walk_[k].next(h, l, c, st_atr_[k].next(h, l, c));
      v[slot_of(kLines[k])] = lines[k] ? line : kMissing;
    }
    const double rsi = rsi_.next(c);
    const std::size_t slot = i % static_cast<std::size_t>(strength::kRsiSignal);
    v[slot_of(S::RSI)] = rsi;
    v[slot_of(S::RSI_Signal)] = rsi_signal_.next(rsi, rsi_values_[slot]);
    rsi_values_[slot] = rsi;
    double macd_signal;
    v[slot_of(S::MACD)] = macd_.next(c, macd_signal);
    v[slot_of(S::MACD_Signal)] = macd_signal;
    const double scaled = score_one([&](int k) { return v[k]; }) * atr;
    bars.strength[i] = scaled;
    const std::size_t w = signal_.window();
    bars.signal[i] = signal_.next(scaled, i >= w ? bars.strength[i - w] : 0.0);
    ++rows_;
  }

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
