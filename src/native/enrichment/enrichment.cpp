/*
 * Copies the price table, checks its required columns, then adds the indicator columns to the
 * copy. working_copy has to run first, since the other functions read prices from the frame it
 * returns and write their results back into it. Each step goes through body.at with a source line
 * number, and one line may be entered several times when its work is split around another line's.
 * Indicators come from vectorbt and pandas_ta, looked up by alias at use; the moving averages and
 * the RSI signal are computed natively when the data allows it and through the frame otherwise.
 */
#include "enrichment/enrichment.hpp"

#include "frame/frame.hpp"
#include "module/names.hpp"
#include "module/state.hpp"

namespace tavrin::enrichment {

namespace {

constexpr S kRequired[] = {S::Date, S::Open, S::High, S::Low, S::Close};

// raise ValueError("Missing column: " + col), with the ValueError found at load.
void raise_missing(PyObject* col) noexcept {
  // If building the text, the message or the error object fails, that step's own exception is left
  // to stand in place of the missing-column error.
  Ref text = Ref::steal(PyObject_Str(col));
  if (!text) return;
  Ref message = Ref::steal(PyUnicode_Concat(str(S::missing_column), text.get()));
  if (!message) return;
  Ref error = Ref::steal(PyObject_CallOneArg(state::value_error, message.get()));
  if (!error) return;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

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

// Stops at the first column that cannot be fetched, so no later lookup runs on top of its
// exception. The caller learns of it because operator bool needs all three.
Prices fetch_prices(PyObject* df) noexcept {
  Prices p;
  if (!(p.high = frame::column(df, str(S::High)))) return p;
  if (!(p.low = frame::column(df, str(S::Low)))) return p;
  p.close = frame::column(df, str(S::Close));
  return p;
}

// One supertrend statement spread over three source lines. For the first entry the order is 22 to
// look up the function, 23 to fetch the prices, 22 again for the call, 25 to take the column from
// the result, and 22 once more to write it. `taken` names the column in the library's table,
// `written` the one in the working copy.
struct SupertrendLine {
  int call_line, fetch_line, take_line;
  N length, multiplier;
  S taken, written;
};

constexpr SupertrendLine kSupertrends[] = {
    {22, 23, 25, N::i14, N::f1_0, S::SUPERT_14_1_0, S::Supertrend_14_1},
    {27, 28, 30, N::i10, N::f3_0, S::SUPERT_10_3_0, S::Supertrend_10_3},
};

}  // namespace

frame::WorkingCopy working_copy(Body& body, PyObject* price_table) noexcept {
  frame::WorkingCopy df(body.at(8, [&] { return frame::copy(price_table); }));
  if (!df) return df;
  auto failed = [] { return frame::WorkingCopy(Ref()); };
  Ref required_cols = body.at(11, [] { return Ref::steal(PyList_New(0)); });
  if (!required_cols) return failed();
  for (S name : kRequired)
    if (PyList_Append(required_cols.get(), str(name)) < 0) return failed();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(required_cols.get()); ++i) {
    // Borrowed from required_cols, which keeps it alive for the check and for the error message.
    PyObject* col = PyList_GET_ITEM(required_cols.get(), i);
    // Three answers: negative when the check itself failed, zero when the column is absent,
    // positive when it is there. Only zero raises the missing-column error.
    int present = body.at(13, [&] { return frame::has_column(df.get(), col); });
    if (present < 0) return failed();
    if (!present) {
      body.at(14, [&] { raise_missing(col); });
      return failed();
    }
  }
  // Reached only when all five required columns are present.
  df.decide_native();
  return df;
}

// The moving averages as native code computes them: the windows of
// constants::windows with the names the general path builds from them.
struct Average {
  N window;
  S name;
};
// Has to agree with constants::windows entry for entry. The general path derives its names from
// that tuple at run time, so a window changed in one place only would make the two paths write
// different columns.
constexpr Average kAverages[] = {
    {N::i10, S::SMA_10}, {N::i20, S::SMA_20}, {N::i50, S::SMA_50},
    {N::i100, S::SMA_100}, {N::i200, S::SMA_200},
};

// SMA_10 to SMA_200 computed natively from a float64 Close; false (no
// exception) when Close is not one.
bool native_averages(frame::WorkingCopy& df, bool& failed) noexcept {
  // One view of Close serves all five windows, as the loop stores only SMA columns and never
  // replaces Close.
  frame::Column close = df.values(S::Close);
  if (!close) return false;
  for (const Average& a : kAverages) {
    frame::Column mean =
        df.rolling_mean(close.view, static_cast<Py_ssize_t>(value_of(a.window)));
    if (!mean) return failed = true;
    df.hold(a.name, std::move(mean));
  }
  return true;
}

bool add_atr_and_averages(Body& body, frame::WorkingCopy& df) noexcept {
  bool ok = body.at(17, [&] {
    // Looked up before the prices, so with both an unbound alias and an unreadable column the
    // NameError is the one raised.
    Ref run = vbt_run(S::ATR);
    if (!run) return false;
    Prices p = fetch_prices(df.get());
    if (!p) return false;
    // The keyword tuple names the last argument: three prices go by position, then 14 as window.
    Ref result = frame::call(run.get(), {p.high.get(), p.low.get(), p.close.get(), num(N::i14)},
                             constants::kw_window);
    if (!result) return false;
    Ref atr = frame::attr(result.get(), S::atr);
    return atr && df.set(S::ATR_14, atr.get()) == 0;
  });
  if (!ok) return false;
  return body.at(20, [&] {
    bool failed = false;
    if (df.native() && native_averages(df, failed)) return true;
    if (failed) return false;
    // Close is fetched again for each window, and the column name is built from the window itself:
    // 10 gives the digits "10" and then SMA_10.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants::windows); ++i) {
      PyObject* w = PyTuple_GET_ITEM(constants::windows, i);
      Ref close = frame::column(df.get(), str(S::Close));
      if (!close) return false;
      Ref mean = frame::rolling_mean(close.get(), w);
      if (!mean) return false;
      Ref digits = Ref::steal(PyObject_Str(w));
      if (!digits) return false;
      Ref name = Ref::steal(PyUnicode_Concat(str(S::SMA_prefix), digits.get()));
      if (!name || frame::set_column(df.get(), name.get(), mean.get()) < 0) return false;
    }
    return true;
  });
}

bool add_supertrends(Body& body, frame::WorkingCopy& df) noexcept {
  for (const SupertrendLine& st : kSupertrends) {
    Ref supertrend = body.at(st.call_line, [] {
      Ref ta = names::global(S::ta);
      return ta ? frame::attr(ta.get(), S::supertrend) : Ref();
    });
    if (!supertrend) return false;
    // Fetched anew for each supertrend, after its function is looked up and before it is called,
    // which fixes the error that surfaces first.
    Prices p = body.at(st.fetch_line, [&] { return fetch_prices(df.get()); });
    if (!p) return false;
    Ref table = body.at(st.call_line, [&] {
      return frame::call(supertrend.get(),
                         {p.high.get(), p.low.get(), p.close.get(), num(st.length),
                          num(st.multiplier)},
                         constants::kw_supertrend);
    });
    if (!table) return false;
    // pandas_ta answers None when the table is shorter than the length plus one
    // bar. The line then has no value on any row, as every other indicator has
    // on tables too short for it.
    Ref line = body.at(st.take_line, [&] {
      // NaN is a shared process-wide object, so the line takes a reference of its own that it can
      // drop.
      return table.get() == Py_None ? Ref::borrow(constants::nan)
                                    : frame::column(table.get(), str(st.taken));
    });
    if (!line) return false;
    bool written = body.at(st.call_line, [&] {
      return df.set(st.written, line.get()) == 0;
    });
    if (!written) return false;
  }
  return true;
}

bool add_momentum(Body& body, frame::WorkingCopy& df, Ref& macd) noexcept {
  bool ok = body.at(32, [&] {
    Ref run = vbt_run(S::RSI_ind);
    if (!run) return false;
    Ref close = frame::column(df.get(), str(S::Close));
    if (!close) return false;
    Ref result = frame::call(run.get(), {close.get()});
    if (!result) return false;
    Ref rsi = frame::attr(result.get(), S::rsi);
    return rsi && df.set(S::RSI, rsi.get()) == 0;
  });
  if (!ok) return false;
  ok = body.at(33, [&] {
    // An empty Column means RSI cannot be read natively, and the general path below computes the
    // same 20-row mean. Once the native path has begun, a failed mean ends the statement without
    // trying the other.
    if (frame::Column rsi = df.values(S::RSI)) {
      frame::Column mean = df.rolling_mean(rsi.view, static_cast<Py_ssize_t>(value_of(N::i20)));
      if (!mean) return false;
      df.hold(S::RSI_Signal, std::move(mean));
      return true;
    }
    Ref rsi = df.column(S::RSI);
    if (!rsi) return false;
    Ref mean = frame::rolling_mean(rsi.get(), num(N::i20));
    return mean && df.set(S::RSI_Signal, mean.get()) == 0;
  });
  if (!ok) return false;
  // Kept in the caller's reference because the next two statements each read one line from this
  // same result, so the indicator runs once for both.
  macd = body.at(35, [&] {
    Ref run = vbt_run(S::MACD_ind);
    if (!run) return Ref();
    Ref close = frame::column(df.get(), str(S::Close));
    if (!close) return Ref();
    return frame::call(run.get(), {close.get()});
  });
  if (!macd) return false;
  ok = body.at(36, [&] {
    Ref line = frame::attr(macd.get(), S::macd);
    return line && df.set(S::MACD, line.get()) == 0;
  });
  if (!ok) return false;
  return body.at(37, [&] {
    Ref line = frame::attr(macd.get(), S::signal);
    return line && df.set(S::MACD_Signal, line.get()) == 0;
  });
}

}  // namespace tavrin::enrichment
