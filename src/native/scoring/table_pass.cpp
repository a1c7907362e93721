#include "scoring/table_pass.hpp"

#include "core/pool.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

namespace tavrin::scoring {

namespace {

// The pieces of a segment that go side by side, the longest chains of
// dependent arithmetic apart: the two Supertrend lines, the RSI with its
// mean, the ATR with MACD and its signal, and the five moving averages
// (their chains of additions overlap in one loop). Each piece decides the
// score terms that read its own columns (and Close) and leaves their bits;
// the segment's score then ORs them into each row's mask.
enum Piece : std::size_t { kLine14, kLine10, kRsi, kAtrMacd, kAverages, kPieces };

constexpr bool computed_by(S column, std::size_t piece) {
  switch (piece) {
    case kLine14: return column == S::Supertrend_14_1;
    case kLine10: return column == S::Supertrend_10_3;
    case kRsi: return column == S::RSI || column == S::RSI_Signal;
    case kAtrMacd: return column == S::MACD || column == S::MACD_Signal;
    case kAverages:
      return column == S::SMA_10 || column == S::SMA_20 || column == S::SMA_50 ||
             column == S::SMA_100 || column == S::SMA_200;
    default: return false;
  }
}

// The terms a piece decides: those that read only Close and its columns.
constexpr unsigned terms_of(std::size_t piece) {
  unsigned terms = 0;
  for (std::size_t k = 0; k < kTerms.size(); ++k) {
    const Term& t = kTerms[k];
    auto reads = [&](S c) { return c == S::Close || computed_by(c, piece); };
    if (reads(t.left) && (!t.right.is_column || reads(t.right.column))) terms |= 1u << k;
  }
  return terms;
}

// Every term is decided by exactly one piece, so the pieces' bits OR into
// the row's whole mask.
static_assert([] {
  unsigned all = 0;
  for (std::size_t p = 0; p < kPieces; ++p) {
    if (all & terms_of(p)) return false;
    all |= terms_of(p);
  }
  return all == detail::kAllTerms;
}());

using Mask = std::uint16_t;
static_assert(detail::kAllTerms <= 0xFFFFu);

// A segment holds whole blocks of the sequential pass, and each piece takes
// them one by one as that pass does. The score follows the pieces a segment
// at a time.
inline constexpr std::size_t kBlock = StrengthState::kBlock;
inline constexpr std::size_t kSegment = kPassSegment;
static_assert(kSegment % kBlock == 0);

// The segments of one pool::run: each piece takes them all in a row on one
// thread, so that a chain never waits on another thread's wake-up; the
// score follows them; and the caller sees Ctrl-C between two runs.
inline constexpr std::size_t kSegmentsARun = kPassRun / kSegment;
static_assert(kPassRun % kSegment == 0);

inline constexpr std::size_t kColumns = kScoredColumns.size();

// The chains: each piece, then the score and signal. Chain c advances the
// states of a StrengthState of its own (the parts of one state that the
// pieces use lie side by side and are written row by row) and counts the
// segments of the run it has finished, each on cache lines of its own.
inline constexpr std::size_t kChains = kPieces + 1, kScore = kPieces;
struct alignas(64) Chain {
  explicit Chain(std::size_t signal_window, bool shifted) noexcept
      : state(signal_window, shifted) {}
  StrengthState state;
  alignas(64) std::atomic<std::size_t> done{0};
};

// One run's work as pool::run's pieces: piece c < kScore runs its chain
// over the run's segments, the last piece scores them as the others finish
// them. Only the score waits, and only for pieces numbered below it; the
// pool hands pieces out in order and runs every piece it hands out to its
// end, so the score's inputs come on any number of workers (inline on the
// caller, they have all run before it).
struct Pass {
  const Bars& bars;
  std::size_t rows;
  bool lines[2];
  Chain* chains;  // [kChains]
  Mask* masks;    // [kPieces][kSegmentsARun * kSegment]
  std::size_t run_first = 0, run_segments = 0;

  std::size_t first(std::size_t segment) const noexcept { return segment * kSegment; }
  std::size_t end(std::size_t segment) const noexcept {
    const std::size_t e = first(segment) + kSegment;
    return e < rows ? e : rows;
  }
  Mask* masks_of(std::size_t segment, std::size_t piece) const noexcept {
    return masks + piece * kSegmentsARun * kSegment + (segment - run_first) * kSegment;
  }

  // Until chain c has finished `segments` segments of the run.
  void wait(std::size_t c, std::size_t segments) const noexcept {
    std::atomic<std::size_t>& done = chains[c].done;
    for (std::size_t now = done.load(std::memory_order_acquire); now < segments;
         now = done.load(std::memory_order_acquire))
      done.wait(now, std::memory_order_acquire);
  }

  void operator()(std::size_t c) noexcept {
    for (std::size_t k = 0; k < run_segments; ++k) {
      const std::size_t segment = run_first + k;
      if (c == kScore) {
        for (std::size_t p = 0; p < kPieces; ++p) wait(p, k + 1);
        score(segment);
      } else {
        piece(c, segment);
        chains[c].done.store(k + 1, std::memory_order_release);
        chains[c].done.notify_all();
      }
    }
  }

  // One piece over a segment, block by block as the sequential pass takes
  // them: its terms' bits of every row, and (the ATR's piece) the ATR, kept
  // in Technical_Strength's own rows until the score scales it.
  template <std::size_t P>
  void piece(std::size_t segment) noexcept {
    constexpr unsigned terms = terms_of(P);
    StrengthState& state = chains[P].state;
    double scratch[kColumns][kBlock];
    StrengthState::Out out;
    for (std::size_t k = 0; k < kColumns; ++k) out.column[k] = scratch[k];
    Mask* mask = masks_of(segment, P);
    const double* close = bars.close;
    const std::size_t lo = first(segment), hi = end(segment);
    for (std::size_t b = lo; b < hi; b += kBlock) {
      const std::size_t m = hi - b < kBlock ? hi - b : kBlock;
      out.atr = bars.strength + b;
      if constexpr (P == kLine14)
        state.range_rows<false, true, false>(bars, b, m, lines, out);
      else if constexpr (P == kLine10)
        state.range_rows<false, false, true>(bars, b, m, lines, out);
      else if constexpr (P == kRsi)
        state.rsi_rows(close, b, m, out);
      else if constexpr (P == kAtrMacd) {
        state.range_rows<true, false, false>(bars, b, m, lines, out);
        state.macd_rows(close, b, m, out);
      } else
        state.averages_rows(close, b, m, out);
      Mask* to = mask + (b - lo);
      for (std::size_t j = 0; j < m; ++j)
        to[j] = static_cast<Mask>(score_mask_of<terms>(
            [&](int k) { return k == slot_of(S::Close) ? close[b + j] : scratch[k][j]; }));
    }
  }

  void piece(std::size_t p, std::size_t segment) noexcept {
    switch (p) {
      case kLine14: return piece<kLine14>(segment);
      case kLine10: return piece<kLine10>(segment);
      case kRsi: return piece<kRsi>(segment);
      case kAtrMacd: return piece<kAtrMacd>(segment);
      default: return piece<kAverages>(segment);
    }
  }

  // Technical_Strength (the score of the pieces' mask by the ATR) and its
  // signal over a segment.
  void score(std::size_t segment) noexcept {
    const Mask* m[kPieces];
    for (std::size_t p = 0; p < kPieces; ++p) m[p] = masks_of(segment, p);
    const std::size_t lo = first(segment), hi = end(segment);
    double* strength = bars.strength;
    for (std::size_t i = lo, j = 0; i < hi; ++i, ++j) {
      const unsigned mask = m[0][j] | m[1][j] | m[2][j] | m[3][j] | m[4][j];
      strength[i] = score_of_mask(mask) * strength[i];
    }
    chains[kScore].state.signal_rows(bars, lo, hi - lo);
  }
};

static_assert(kPieces == 5);

}  // namespace

void run_table_sequential(const Bars& bars, std::size_t rows, std::size_t signal_window,
                          bool shifted) noexcept {
  bool lines[2];
  supertrend_lines(rows, lines);
  StrengthState state(signal_window, shifted);
  state.run(bars, 0, rows, lines);
}

int run_table_parallel(const Bars& bars, std::size_t rows, std::size_t signal_window,
                       bool shifted, std::size_t threads) noexcept {
  bool lines[2];
  supertrend_lines(rows, lines);
  std::unique_ptr<Mask[]> masks(new (std::nothrow) Mask[kPieces * kSegmentsARun * kSegment]);
  constexpr std::align_val_t align{alignof(Chain)};
  auto* chains = static_cast<Chain*>(::operator new[](kChains * sizeof(Chain), align, std::nothrow));
  if (!masks || !chains) {
    ::operator delete[](chains, align);
    run_table_sequential(bars, rows, signal_window, shifted);
    return 0;
  }
  for (std::size_t c = 0; c < kChains; ++c) new (&chains[c]) Chain(signal_window, shifted);
  Pass pass{bars, rows, {lines[0], lines[1]}, chains, masks.get()};
  // More workers than chains would have nothing to do.
  if (threads == 0 || threads > kChains) threads = kChains;
  const std::size_t segments = (rows + kSegment - 1) / kSegment;
  int status = 0;
  for (std::size_t s = 0; s < segments && status == 0; s += kSegmentsARun) {
    pass.run_first = s;
    pass.run_segments = segments - s < kSegmentsARun ? segments - s : kSegmentsARun;
    for (std::size_t c = 0; c < kChains; ++c) chains[c].done.store(0, std::memory_order_relaxed);
    status = pool::run(kChains, pass, threads);
  }
  for (std::size_t c = 0; c < kChains; ++c) chains[c].~Chain();
  ::operator delete[](chains, align);
  return status;
}

int run_table(const Bars& bars, std::size_t rows, std::size_t signal_window,
              bool shifted) noexcept {
  if (rows >= kParallelRows && pool::width() > 1)
    return run_table_parallel(bars, rows, signal_window, shifted);
  run_table_sequential(bars, rows, signal_window, shifted);
  return 0;
}

}  // namespace tavrin::scoring
