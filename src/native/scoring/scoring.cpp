#include "scoring/scoring.hpp"

#include "frame/frame.hpp"
#include "frame/result.hpp"
#include "frame/shape.hpp"
#include "core/errors.hpp"
#include "core/names.hpp"
#include "core/state.hpp"
#include "libraries/libraries.hpp"
#include "scoring/kernel.hpp"
#include "scoring/strength_state.hpp"
#include "scoring/table_pass.hpp"
#include "scoring/terms.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace tavrin::scoring {

namespace {

// The operations of the score, one term at a time, through the interpreter.
Ref score_general(Runner& body, frame::WorkingCopy& df) noexcept {
  // The scalar 0.0 spread over the frame's index gives one zero per row, with the same labels as
  // the columns the terms are computed from.
  Ref strength = body.at(Stmt::strength, [&] {
    Ref pd = names::global(S::pd);
    if (!pd) return Ref();
    Ref series = frame::attr(pd.get(), S::Series);
    if (!series) return Ref();
    Ref index = df.attr(S::index);
    if (!index) return Ref();
    return frame::call(series.get(), {num(N::f0_0), index.get()}, state::kw_index);
  });
  if (!strength) return {};
  for (const Term& t : kTerms) {
    bool ok = body.at(t.statement, [&] {
      Ref np = names::global(S::np);
      if (!np) return false;
      Ref where = frame::attr(np.get(), S::where);
      if (!where) return false;
      Ref left = df.column(t.left);
      if (!left) return false;
      Ref right = t.right.is_column ? df.column(t.right.column)
                                    : Ref::borrow(num(t.right.threshold));
      if (!right) return false;
      Ref condition = Ref::steal(PyObject_RichCompare(
          left.get(), right.get(), t.op == Cmp::greater ? Py_GT : Py_LT));
      // The operands are let go once the condition exists, so these references do not keep them
      // alive through the where call and the addition.
      left.reset();
      right.reset();
      if (!condition) return false;
      Ref selection =
          frame::call(where.get(), {condition.get(), num(t.if_true), num(t.if_false)});
      condition.reset();
      if (!selection) return false;
      // An in-place add may return the same object or a new one, so its result replaces strength,
      // and only after the null check.
      Ref sum = Ref::steal(PyNumber_InPlaceAdd(strength.get(), selection.get()));
      if (!sum) return false;
      strength = std::move(sum);
      return true;
    });
    if (!ok) return {};
  }
  return strength;
}

// The same score in one native pass, when every operation the general path
// would make is numpy's or pandas' own on float64 columns: then the result is
// the same to the bit and nothing else can tell the difference. False (no
// exception) when that does not hold.
Fast score_native(frame::WorkingCopy& df, Strength& out, bool asked = false,
                  bool terms = false) noexcept {
  if (!df.native() || !(asked || libraries::may_score())) return Fast::declined;
  constexpr std::size_t kCols = kScoredColumns.size();
  frame::Column columns[kCols];
  ColumnView views[kCols];
  for (std::size_t i = 0; i < kCols; ++i) {
    if (!(columns[i] = df.values(kScoredColumns[i]))) return Fast::declined;
    views[i] = columns[i].view;
  }
  double* scores = nullptr;
  out.column = df.new_column(scores);
  if (!out.column) return Fast::failed;
  score_rows(views, df.rows(), scores);
  if (terms) {
    double* masks = nullptr;
    out.mask = df.new_column(masks);
    if (!out.mask) return Fast::failed;
    mask_rows(views, df.rows(), masks);
  }
  for (frame::Column& c : columns) c = frame::Column{};
  df.release_read_by(columns::Reads::score);
  return Fast::taken;
}

// The term mask from the twelve columns as the working copy holds them, for a
// score the general path made; empty (no exception) when a column is not
// plain float64 (a table the native path never reads).
frame::Column masks_of(frame::WorkingCopy& df) noexcept {
  constexpr std::size_t kCols = kScoredColumns.size();
  frame::Column columns[kCols];
  ColumnView views[kCols];
  for (std::size_t i = 0; i < kCols; ++i) {
    if (!(columns[i] = df.values(kScoredColumns[i]))) return {};
    views[i] = columns[i].view;
  }
  double* masks = nullptr;
  frame::Column out = df.new_column(masks);
  if (out) mask_rows(views, df.rows(), masks);
  return out;
}

// Technical_Strength from the native scores and a held ATR_14.
Fast scale_native(frame::WorkingCopy& df, const Strength& strength) noexcept {
  // An empty column means the score came from the general path, so its scaling goes that way too.
  if (!strength.column) return Fast::declined;
  frame::Column atr = df.values(S::ATR_14);
  if (!atr) return Fast::declined;
  double* out = nullptr;
  frame::Column scaled = df.new_column(out);
  if (!scaled) return Fast::failed;
  for (Py_ssize_t i = 0; i < df.rows(); ++i) out[i] = strength.column.view.at(i) * atr.view.at(i);
  df.hold(S::Technical_Strength, std::move(scaled));
  return Fast::taken;
}

// strength as the Series the general path would hold.
Ref as_series(frame::WorkingCopy& df, Strength& strength) noexcept {
  // The Series is made at most once and kept in strength: with components, finish may need it for
  // the general scaling and again for Score. If the call fails, the field stays empty and so does
  // the returned Ref.
  if (!strength.series)
    strength.series = frame::call(reinterpret_cast<PyObject*>(libraries::types().series),
                                  {strength.column.owner.get(), df.native_index()},
                                  state::kw_index);
  return Ref::borrow(strength.series.get());
}

// The Score column the result is given: the score as summed, missing where
// ATR_14 is when `shape` asks. The native score is masked in place (the call
// holds the only reference to it and has scaled it already); a score the
// general path made is masked on a copy of its values, by numpy.
Ref scores(frame::WorkingCopy& df, Strength& strength, const frame::Shape& shape) noexcept {
  if (shape.mask_score && strength.column && !strength.series) {
    if (frame::Column atr = df.values(S::ATR_14)) {
      auto* out = const_cast<char*>(strength.column.view.data);
      const Py_ssize_t stride = strength.column.view.stride;
      const double missing = std::numeric_limits<double>::quiet_NaN();
      for (Py_ssize_t i = 0; i < df.rows(); ++i)
        if (std::isnan(atr.view.at(i))) std::memcpy(out + i * stride, &missing, sizeof missing);
      return as_series(df, strength);
    }
  }
  Ref score = strength.column ? as_series(df, strength) : Ref::borrow(strength.series.get());
  if (!score || !shape.mask_score) return score;
  const auto& types = libraries::types();
  Ref to_numpy = Ref::steal(PyObject_GetAttrString(score.get(), "to_numpy"));
  Ref no_args = to_numpy ? Ref::steal(PyTuple_New(0)) : Ref();
  Ref copy_kw = no_args ? Ref::steal(Py_BuildValue("{s:O}", "copy", Py_True)) : Ref();
  Ref values = copy_kw ? Ref::steal(PyObject_Call(to_numpy.get(), no_args.get(), copy_kw.get()))
                       : Ref();
  Ref atr = values ? df.column(S::ATR_14) : Ref();
  Ref atr_values = atr ? Ref::steal(PyObject_CallMethod(atr.get(), "to_numpy", nullptr)) : Ref();
  Ref isnan = atr_values ? Ref::steal(PyObject_GetAttrString(types.numpy, "isnan")) : Ref();
  Ref missing = isnan ? frame::call(isnan.get(), {atr_values.get()}) : Ref();
  Ref putmask = missing ? Ref::steal(PyObject_GetAttrString(types.numpy, "putmask")) : Ref();
  Ref done =
      putmask ? frame::call(putmask.get(), {values.get(), missing.get(), state::nan}) : Ref();
  return done ? std::move(values) : Ref();
}

// A window the native mean takes as pandas would: 1 up to any row count.
Py_ssize_t native_window(PyObject* signal_window) noexcept {
  int overflow = 0;
  long long w = PyLong_AsLongLongAndOverflow(signal_window, &overflow);
  // -1 is both a possible value and the error mark, so only a pending exception makes it an error.
  // That exception is cleared and 0 returned, which callers take as "not native". A real -1, or an
  // overflow (also -1, but without an exception), is turned into 0 by the next test.
  if (w == -1 && PyErr_Occurred()) return clear_error(), 0;
  if (overflow || w < 1 || w > PY_SSIZE_T_MAX) return 0;
  return static_cast<Py_ssize_t>(w);
}

}  // namespace

Strength score(Runner& body, frame::WorkingCopy& df, bool terms) noexcept {
  Strength strength;
  bool ok = body.at(Stmt::strength, [&] {
    return fast_or_general([&] { return score_native(df, strength, false, terms); },
                           [&] { return df.flush() == 0; });
  });
  if (!ok) return {};
  if (!strength.column) strength.series = score_general(body, df);
  return strength;
}

Ref finish(Runner& body, frame::WorkingCopy& df, Strength& strength, PyObject* signal_window,
           const frame::Shape& shape, bool components, bool terms) noexcept {
  bool ok = body.at(Stmt::scaled, [&] {
    auto native = [&] { return scale_native(df, strength); };
    auto general = [&] {
      Ref atr = df.column(S::ATR_14);
      if (!atr) return false;
      Ref series = strength.column ? as_series(df, strength) : Ref::borrow(strength.series.get());
      if (!series) return false;
      Ref scaled = Ref::steal(PyNumber_Multiply(series.get(), atr.get()));
      return scaled && df.set(S::Technical_Strength, scaled.get()) == 0;
    };
    return fast_or_general(native, general);
  });
  if (!ok) return {};
  // When the result can be built from the working copy's blocks, the two
  // computed columns go straight into it and are never written to the copy.
  frame::Result result;
  frame::Column scaled, signal;
  ok = body.at(Stmt::signal, [&] {
    auto native = [&] {
      Py_ssize_t w = native_window(signal_window);
      if (!w) return Fast::declined;
      scaled = df.values(S::Technical_Strength);
      if (!scaled) return Fast::declined;
      signal = df.rolling_mean(scaled.view, w);
      if (!signal) return Fast::failed;
      if (!components && (result = frame::Result::plan(df))) return Fast::taken;
      if (df.write(S::Technical_Strength) < 0 ||
          df.set(S::Technical_Strength_Signal, signal.owner.get()) < 0)
        return Fast::failed;
      return Fast::taken;
    };
    auto general = [&] {
      Ref column = df.column(S::Technical_Strength);
      if (!column) return false;
      Ref signal = frame::rolling_mean(column.get(), signal_window);
      return signal && df.set(S::Technical_Strength_Signal, signal.get()) == 0;
    };
    return fast_or_general(native, general);
  });
  if (!ok) return {};
  return body.at(Stmt::result, [&] {
    if (result) return result.build(df, scaled, signal, shape);
    S names[7];
    std::size_t count = 0;
    if (!shape.date_index) names[count++] = S::Date;
    for (S name : {S::Close, S::Technical_Strength, S::Technical_Strength_Signal})
      names[count++] = name;
    if (components) {
      Ref score = scores(df, strength, shape);
      if (!score || df.set(str(S::Score), score.get()) < 0) return Ref();
      names[count++] = S::Score;
      names[count++] = S::ATR_14;
    }
    if (terms) {
      if (!strength.mask) strength.mask = masks_of(df);
      if (!strength.mask) {
        if (!PyErr_Occurred())
          PyErr_SetString(PyExc_TypeError,
                          "the terms are given for indicator columns of float64 only");
        return Ref();
      }
      if (df.set(str(S::Terms), strength.mask.owner.get()) < 0) return Ref();
      names[count++] = S::Terms;
    }
    // The caller's Close replaces the copy's, as assigning it would.
    if (shape.close && (!frame::close_fits(shape, df.rows()) || df.set(S::Close, shape.close) < 0))
      return Ref();
    Ref frame = df.select(names, count);
    if (frame && shape.zone) {
      Ref index = frame::dates_index(df, shape);
      if (!index || PyObject_SetAttr(frame.get(), str(S::index), index.get()) < 0) return Ref();
    }
    return frame;
  });
}

Ref term_table() noexcept {
  Ref table = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kTerms.size())));
  if (!table) return {};
  for (std::size_t k = 0; k < kTerms.size(); ++k) {
    const Term& t = kTerms[k];
    PyObject* right = t.right.is_column ? str(t.right.column) : num(t.right.threshold);
    Ref row = Ref::steal(Py_BuildValue("(Ndd)",
                                       PyUnicode_FromFormat("%U %s %S", str(t.left),
                                                            t.op == Cmp::greater ? ">" : "<", right),
                                       value_of(t.if_true), value_of(t.if_false)));
    if (!row) return {};
    PyTuple_SET_ITEM(table.get(), static_cast<Py_ssize_t>(k), row.release());
  }
  return table;
}

Ref finish_natively(frame::WorkingCopy& df, PyObject* signal_window, const frame::Shape& shape,
                    Fast& outcome) noexcept {
  Strength strength;
  outcome = score_native(df, strength, /*asked=*/true);
  if (outcome == Fast::taken) outcome = scale_native(df, strength);
  if (outcome != Fast::taken) return {};
  outcome = Fast::declined;
  Py_ssize_t w = native_window(signal_window);
  frame::Column scaled = df.values(S::Technical_Strength);
  frame::Result result = w && scaled ? frame::Result::plan(df) : frame::Result();
  if (!result) return {};
  frame::Column signal = df.rolling_mean(scaled.view, w);
  Ref frame = signal ? result.build(df, scaled, signal, shape) : Ref();
  outcome = frame ? Fast::taken : Fast::failed;
  return frame;
}

Ref fused(frame::WorkingCopy& df, PyObject* signal_window, const frame::Shape& shape,
          Fast& outcome) noexcept {
  outcome = Fast::declined;
  if (!df.native()) return {};
  const Py_ssize_t w = native_window(signal_window);
  if (!w) return {};
  // The prices as the indicator statements read them: columns of the copy.
  Ref series[3];
  frame::Column prices[3];
  const S names[] = {S::High, S::Low, S::Close};
  for (int k = 0; k < 3; ++k) {
    if (!(series[k] = df.column(names[k]))) {
      clear_error();
      return {};
    }
    if (!(prices[k] = df.series_values(series[k].get()))) return {};
  }
  const auto rows = static_cast<std::size_t>(df.rows());
  const auto* high = reinterpret_cast<const double*>(prices[0].view.data);
  const auto* low = reinterpret_cast<const double*>(prices[1].view.data);
  const auto* close = reinterpret_cast<const double*>(prices[2].view.data);
  // The Supertrends' domain, their rows scanned once for both lines.
  for (const auto& st : strength::kSupertrends)
    if (!kernels::supertrend_parameters_in_domain(rows, st.length, st.multiplier)) return {};
  bool shifted = false;
  for (std::size_t i = 0; i < rows; ++i) {
    if (!kernels::detail::hl2_in_domain(high[i], low[i])) return {};
    shifted = shifted || kernels::detail::shifts_ranges(high[i], low[i]);
  }
  for (const auto& st : strength::kSupertrends)
    if (!kernels::supertrend_windows_in_domain(high, low, close, rows, st.length, shifted)) return {};
  frame::Result result = frame::Result::plan(df);
  if (!result) return {};
  double *scaled_out = nullptr, *signal_out = nullptr;
  frame::Column scaled = df.new_column(scaled_out);
  frame::Column signal = scaled ? df.new_column(signal_out) : frame::Column();
  if (!signal) return outcome = Fast::failed, Ref();
  // The libraries' home has found the floating-point environment the
  // default one; on a long table the workers compute under it too.
  const Bars bars{high, low, close, scaled_out, signal_out};
  if (run_table(bars, rows, static_cast<std::size_t>(w), shifted) < 0)
    return outcome = Fast::failed, Ref();
  for (frame::Column& c : prices) c = frame::Column{};
  Ref frame = result.build(df, scaled, signal, shape);
  outcome = frame ? Fast::taken : Fast::failed;
  return frame;
}

}  // namespace tavrin::scoring
