#include "core/columns.hpp"
#include "core/names.hpp"
#include "core/state.hpp"
#include "enrichment/enrichment.hpp"
#include "frame/frame.hpp"
#include "libraries/libraries.hpp"
#include "kernels/atr.hpp"
#include "kernels/macd.hpp"
#include "kernels/rsi.hpp"
#include "kernels/supertrend.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrin::enrichment {

namespace {

// vbt.<indicator>.run, looked up in that order.
Ref vbt_run(S indicator) noexcept {
  Ref vbt = names::global(S::vbt);
  if (!vbt) return {};
  Ref cls = frame::attr(vbt.get(), indicator);
  if (!cls) return {};
  return frame::attr(cls.get(), S::run);
}

struct Prices {
  Ref high, low, close;
  explicit operator bool() const noexcept { return high && low && close; }
};

Prices fetch_prices(frame::WorkingCopy& df) noexcept {
  Prices p;
  if (!(p.high = df.column(S::High))) return p;
  if (!(p.low = df.column(S::Low))) return p;
  p.close = df.column(S::Close);
  return p;
}

// The native kernels stand in for a library call only when the statement
// looked up the library's own callable and the prices are float64 columns of
// the working copy on which the kernel is proven to give the library's bits
// with no warning. Every lookup and column fetch the statement makes happens
// before, as the library call needs them; so every NameError, AttributeError
// and KeyError keeps its line.
template <std::size_t N>
struct KernelInputs {
  std::array<frame::Column, N> columns;
  std::size_t rows = 0;
  bool ready = false;  // every series is a column a kernel can read
  const double* operator[](std::size_t i) const noexcept {
    return reinterpret_cast<const double*>(columns[i].view.data);
  }
};

// The data of `series`, once the working copy can hold the kernel's result
// and `genuine()` says the statement's callable is the library's own.
template <class Genuine, class... Series>
KernelInputs<sizeof...(Series)> kernel_inputs(frame::WorkingCopy& df, Genuine&& genuine,
                                              Series*... series) noexcept {
  KernelInputs<sizeof...(Series)> in;
  if (!df.native() || !genuine()) return in;
  in.rows = static_cast<std::size_t>(df.rows());
  std::size_t i = 0;
  ((in.columns[i++] = df.series_values(series)), ...);
  in.ready = true;
  for (const frame::Column& c : in.columns) in.ready = in.ready && bool(c);
  return in;
}

// The question a vectorbt statement asks, for the `run` it looked up.
auto vbt_may(libraries::Path path, PyObject* run) noexcept {
  return [path, run] { return libraries::may_stand_in_for_vbt(path, run); };
}

constexpr std::int64_t kAtrWindow = static_cast<std::int64_t>(value_of(N::i14));

// `may()`: whether the kernel may stand in, asked only once the working copy
// can hold its result.
template <class May>
Fast native_atr(frame::WorkingCopy& df, May&& may, const Prices& p) noexcept {
  auto in = kernel_inputs(df, may, p.high.get(), p.low.get(), p.close.get());
  if (!in.ready || !kernels::atr_in_domain(in[0], in[1], in[2], in.rows, kAtrWindow))
    return Fast::declined;
  double* out = nullptr;
  frame::Column atr = df.new_column(out);
  if (!atr) return Fast::failed;
  kernels::atr(in[0], in[1], in[2], in.rows, kAtrWindow, out);
  df.hold(S::ATR_14, std::move(atr));
  return Fast::taken;
}

struct SupertrendLine {
  Stmt call, fetch, take;
  N length, multiplier;
  S taken, written;
};

constexpr SupertrendLine kSupertrends[] = {
    {Stmt::supertrend_14_1, Stmt::supertrend_14_1_prices, Stmt::supertrend_14_1_take, N::i14,
     N::f1_0, S::SUPERT_14_1_0, S::Supertrend_14_1},
    {Stmt::supertrend_10_3, Stmt::supertrend_10_3_prices, Stmt::supertrend_10_3_take, N::i10,
     N::f3_0, S::SUPERT_10_3_0, S::Supertrend_10_3},
};

template <class May>
Fast native_supertrend(frame::WorkingCopy& df, May&& may, const Prices& p,
                       const SupertrendLine& st) noexcept {
  auto in = kernel_inputs(df, may, p.high.get(), p.low.get(), p.close.get());
  const auto length = static_cast<std::int64_t>(value_of(st.length));
  const double multiplier = value_of(st.multiplier);
  if (!in.ready ||
      !kernels::supertrend_in_domain(in[0], in[1], in[2], in.rows, length, multiplier))
    return Fast::declined;
  double* out = nullptr;
  frame::Column line = df.new_column(out);
  if (!line) return Fast::failed;
  kernels::supertrend(in[0], in[1], in[2], in.rows, length, multiplier, out);
  df.hold(st.written, std::move(line));
  return Fast::taken;
}

// On the TA-Lib path: pandas_ta's atr calls talib.ATR(high, low, close,
// length) and hands its Series on. The very function it would call is
// called here, with the same arguments, when it is TA-Lib's own; then the
// bands and the walk run natively on its values.
template <class May>
Fast talib_supertrend(frame::WorkingCopy& df, May&& may, const Prices& p,
                      const SupertrendLine& st) noexcept {
  auto in = kernel_inputs(df, may, p.high.get(), p.low.get(), p.close.get());
  const auto length = static_cast<std::int64_t>(value_of(st.length));
  const double multiplier = value_of(st.multiplier);
  // Before the ATR, the midpoint: its warnings come first in the library.
  if (!in.ready || !kernels::supertrend_from_atr_in_domain(in[0], in[1], nullptr, in.rows, length,
                                                           multiplier))
    return Fast::declined;
  Ref atr;
  if (!libraries::talib_atr(atr)) return Fast::failed;
  if (!atr) return Fast::declined;
  // TA-Lib's own ATR answers a float64 Series on the prices' index. Anything
  // else, no value at all, or its failure (TA-Lib shut down, say) is the
  // library's to meet: calling TA-Lib's ATR again changes nothing.
  Ref values = frame::call(atr.get(), {p.high.get(), p.low.get(), p.close.get(), num(st.length)});
  if (!values) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return Fast::failed;
    PyErr_Clear();
    return Fast::declined;
  }
  frame::Column given = df.series_values(values.get());
  if (!given) return Fast::declined;
  const auto* atr_values = reinterpret_cast<const double*>(given.view.data);
  if (!kernels::supertrend_from_atr_in_domain(in[0], in[1], atr_values, in.rows, length, multiplier))
    return Fast::declined;
  double* out = nullptr;
  frame::Column line = df.new_column(out);
  if (!line) return Fast::failed;
  kernels::supertrend_from_atr(in[0], in[1], in[2], atr_values, in.rows, multiplier, out);
  df.hold(st.written, std::move(line));
  return Fast::taken;
}

constexpr std::int64_t kRsiWindow = 14;  // vbt.RSI.run's default window

template <class May>
Fast native_rsi(frame::WorkingCopy& df, May&& may, PyObject* close) noexcept {
  auto in = kernel_inputs(df, may, close);
  if (!in.ready || !kernels::rsi_in_domain(in[0], in.rows, kRsiWindow)) return Fast::declined;
  double* out = nullptr;
  frame::Column rsi = df.new_column(out);
  if (!rsi) return Fast::failed;
  if (!kernels::rsi(in[0], in.rows, kRsiWindow, out)) return PyErr_NoMemory(), Fast::failed;
  df.hold(S::RSI, std::move(rsi));
  return Fast::taken;
}

// vbt.MACD.run's default windows: fast, slow, signal.
constexpr std::int64_t kMacdFast = 12, kMacdSlow = 26, kMacdSignal = 9;

// The two MACD lines when the kernel computed them; then the local `macd`
// holds no indicator object.
struct NativeMacd {
  frame::Column macd, signal;
  explicit operator bool() const noexcept { return bool(macd); }
};

template <class May>
Fast native_macd(frame::WorkingCopy& df, May&& may, PyObject* close, NativeMacd& lines) noexcept {
  auto in = kernel_inputs(df, may, close);
  if (!in.ready || !kernels::macd_in_domain(in[0], in.rows, kMacdFast, kMacdSlow, kMacdSignal))
    return Fast::declined;
  double *macd = nullptr, *signal = nullptr;
  NativeMacd made{df.new_column(macd), {}};
  if (!made.macd || !(made.signal = df.new_column(signal))) return Fast::failed;
  if (!kernels::macd(in[0], in.rows, kMacdFast, kMacdSlow, kMacdSignal, macd, signal))
    return PyErr_NoMemory(), Fast::failed;
  lines = std::move(made);
  return Fast::taken;
}

// SMA_10 to SMA_200 computed natively from a float64 Close.
Fast native_averages(frame::WorkingCopy& df) noexcept {
  if (!df.native()) return Fast::declined;
  frame::Column close = df.values(S::Close);
  if (!close) return Fast::declined;
  for (const columns::Average& a : columns::kAverages) {
    frame::Column mean = df.rolling_mean(close.view, a.window);
    if (!mean) return Fast::failed;
    df.hold(a.name, std::move(mean));
  }
  return Fast::taken;
}

// RSI_Signal from an RSI held natively.
Fast native_rsi_signal(frame::WorkingCopy& df) noexcept {
  frame::Column rsi = df.values(S::RSI);
  if (!rsi) return Fast::declined;
  frame::Column mean = df.rolling_mean(rsi.view, static_cast<Py_ssize_t>(value_of(N::i20)));
  if (!mean) return Fast::failed;
  df.hold(S::RSI_Signal, std::move(mean));
  return Fast::taken;
}

// for w in windows: df[f"SMA_{w}"] = df["Close"].rolling(w).mean()
bool general_averages(frame::WorkingCopy& df) noexcept {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(state::windows); ++i) {
    PyObject* w = PyTuple_GET_ITEM(state::windows, i);
    Ref close = df.column(S::Close);
    if (!close) return false;
    Ref mean = frame::rolling_mean(close.get(), w);
    if (!mean) return false;
    Ref digits = Ref::steal(PyObject_Str(w));
    if (!digits) return false;
    Ref name = Ref::steal(PyUnicode_Concat(str(S::SMA_prefix), digits.get()));
    if (!name || df.set(name.get(), mean.get()) < 0) return false;
  }
  return true;
}

}  // namespace

bool add_atr_and_averages(Runner& body, frame::WorkingCopy& df) noexcept {
  bool ok = body.at(Stmt::atr, [&] {
    Ref run = vbt_run(S::ATR);
    if (!run) return false;
    Prices p = fetch_prices(df);
    if (!p) return false;
    return fast_or_general([&] { return native_atr(df, vbt_may(libraries::Path::atr, run.get()), p); }, [&] {
      Ref result = frame::call(run.get(),
                               {p.high.get(), p.low.get(), p.close.get(), num(N::i14)},
                               state::kw_window);
      if (!result) return false;
      Ref atr = frame::attr(result.get(), S::atr);
      return atr && df.set(S::ATR_14, atr.get()) == 0;
    });
  });
  if (!ok) return false;
  return body.at(Stmt::averages, [&] {
    return fast_or_general([&] { return native_averages(df); },
                           [&] { return general_averages(df); });
  });
}

bool add_supertrends(Runner& body, frame::WorkingCopy& df) noexcept {
  for (const SupertrendLine& st : kSupertrends) {
    Ref supertrend = body.at(st.call, [] {
      Ref ta = names::global(S::ta);
      return ta ? frame::attr(ta.get(), S::supertrend) : Ref();
    });
    if (!supertrend) return false;
    Prices p = body.at(st.fetch, [&] { return fetch_prices(df); });
    if (!p) return false;
    Fast native = body.at(st.call, [&] {
      Fast own = native_supertrend(df, [&] { return libraries::may_stand_in_for_supertrend(supertrend.get(), df.native_index()); }, p, st);
      if (own != Fast::declined) return own;
      return talib_supertrend(df, [&] { return libraries::may_walk_talib_atr(supertrend.get(), df.native_index()); }, p, st);
    });
    if (native == Fast::failed) return false;
    if (native == Fast::taken) continue;
    Ref table = body.at(st.call, [&] {
      return frame::call(supertrend.get(),
                         {p.high.get(), p.low.get(), p.close.get(), num(st.length),
                          num(st.multiplier)},
                         state::kw_supertrend);
    });
    if (!table) return false;
    // pandas_ta answers None when the table is shorter than the length plus one
    // bar. The line then has no value on any row, as every other indicator has
    // on tables too short for it.
    Ref line = body.at(st.take, [&] {
      return table.get() == Py_None ? Ref::borrow(state::nan)
                                    : frame::column(table.get(), str(st.taken));
    });
    if (!line) return false;
    bool written = body.at(st.call, [&] { return df.set(st.written, line.get()) == 0; });
    if (!written) return false;
  }
  return true;
}

bool add_momentum(Runner& body, frame::WorkingCopy& df, Ref& macd) noexcept {
  bool ok = body.at(Stmt::rsi, [&] {
    Ref run = vbt_run(S::RSI_ind);
    if (!run) return false;
    Ref close = df.column(S::Close);
    if (!close) return false;
    return fast_or_general([&] { return native_rsi(df, vbt_may(libraries::Path::rsi, run.get()), close.get()); }, [&] {
      Ref result = frame::call(run.get(), {close.get()});
      if (!result) return false;
      Ref rsi = frame::attr(result.get(), S::rsi);
      return rsi && df.set(S::RSI, rsi.get()) == 0;
    });
  });
  if (!ok) return false;
  ok = body.at(Stmt::rsi_signal, [&] {
    auto native = [&] { return native_rsi_signal(df); };
    auto general = [&] {
      Ref rsi = df.column(S::RSI);
      if (!rsi) return false;
      Ref mean = frame::rolling_mean(rsi.get(), num(N::i20));
      return mean && df.set(S::RSI_Signal, mean.get()) == 0;
    };
    return fast_or_general(native, general);
  });
  if (!ok) return false;
  NativeMacd lines;
  ok = body.at(Stmt::macd, [&] {
    Ref run = vbt_run(S::MACD_ind);
    if (!run) return false;
    Ref close = df.column(S::Close);
    if (!close) return false;
    return fast_or_general([&] { return native_macd(df, vbt_may(libraries::Path::macd, run.get()), close.get(), lines); }, [&] {
      macd = frame::call(run.get(), {close.get()});
      return bool(macd);
    });
  });
  if (!ok) return false;
  ok = body.at(Stmt::macd_line, [&] {
    if (lines) return df.hold(S::MACD, std::move(lines.macd)), true;
    Ref line = frame::attr(macd.get(), S::macd);
    return line && df.set(S::MACD, line.get()) == 0;
  });
  if (!ok) return false;
  return body.at(Stmt::macd_signal, [&] {
    if (lines.signal) return df.hold(S::MACD_Signal, std::move(lines.signal)), true;
    Ref line = frame::attr(macd.get(), S::signal);
    return line && df.set(S::MACD_Signal, line.get()) == 0;
  });
}

Fast add_all_natively(frame::WorkingCopy& df) noexcept {
  if (!df.native()) return Fast::declined;
  auto yes = [] { return true; };
  Prices p = fetch_prices(df);
  if (!p) return Fast::failed;
  Fast done = native_atr(df, yes, p);
  if (done == Fast::taken) done = native_averages(df);
  for (const SupertrendLine& st : kSupertrends)
    if (done == Fast::taken) done = native_supertrend(df, yes, p, st);
  if (done == Fast::taken) done = native_rsi(df, yes, p.close.get());
  if (done == Fast::taken) done = native_rsi_signal(df);
  NativeMacd lines;
  if (done == Fast::taken) done = native_macd(df, yes, p.close.get(), lines);
  if (done != Fast::taken) return done;
  df.hold(S::MACD, std::move(lines.macd));
  df.hold(S::MACD_Signal, std::move(lines.signal));
  return Fast::taken;
}

}  // namespace tavrin::enrichment
