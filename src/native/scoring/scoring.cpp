#include "scoring/scoring.hpp"

#include "frame/buffer.hpp"
#include "frame/frame.hpp"
#include "module/names.hpp"
#include "module/state.hpp"
#include "scoring/kernel.hpp"
#include "scoring/terms.hpp"

#include <optional>

namespace tavrin::scoring {

namespace {

// The operations of the score, one term at a time, through the interpreter.
Ref score_general(Body& body, PyObject* df) noexcept {
  Ref strength = body.at(40, [&] {
    Ref pd = names::global(S::pd);
    if (!pd) return Ref();
    Ref series = frame::attr(pd.get(), S::Series);
    if (!series) return Ref();
    Ref index = frame::attr(df, S::index);
    if (!index) return Ref();
    return frame::call(series.get(), {num(N::f0_0), index.get()}, constants::kw_index);
  });
  if (!strength) return {};
  for (const Term& t : kTerms) {
    bool ok = body.at(t.line, [&] {
      Ref np = names::global(S::np);
      if (!np) return false;
      Ref where = frame::attr(np.get(), S::where);
      if (!where) return false;
      Ref left = frame::column(df, str(t.left));
      if (!left) return false;
      Ref right = t.right.is_column ? frame::column(df, str(t.right.column))
                                    : Ref::borrow(num(t.right.threshold));
      if (!right) return false;
      Ref condition = Ref::steal(PyObject_RichCompare(
          left.get(), right.get(), t.op == Cmp::greater ? Py_GT : Py_LT));
      left.reset();
      right.reset();
      if (!condition) return false;
      Ref selection =
          frame::call(where.get(), {condition.get(), num(t.if_true), num(t.if_false)});
      condition.reset();
      if (!selection) return false;
      Ref sum = Ref::steal(PyNumber_InPlaceAdd(strength.get(), selection.get()));
      if (!sum) return false;
      strength = std::move(sum);
      return true;
    });
    if (!ok) return {};
  }
  return strength;
}

bool resolves_to(S alias, S attribute, PyObject* module, PyObject* member) noexcept {
  Ref found = names::peek(alias);
  if (found.get() != module) return false;
  PyObject* got = nullptr;
  if (PyObject_GetOptionalAttr(found.get(), str(attribute), &got) < 0) {
    PyErr_Clear();
    return false;
  }
  Ref owned = Ref::steal(got);
  return got == member;
}

// A float64 numpy-backed Series of `rows` elements, as the kernel reads it.
bool view_column(PyObject* df, S name, Py_ssize_t rows, Ref& keep, frame::DoubleBuffer& buffer,
                 ColumnView& view) noexcept {
  Ref series = frame::column(df, str(name));
  if (!series) return PyErr_Clear(), false;
  if (Py_TYPE(series.get()) != reinterpret_cast<PyTypeObject*>(state::libs.pd_series))
    return false;
  // Extension arrays (masked, sparse, arrow) have values of their own types;
  // only a numpy array of native float64 compares as the kernel does.
  keep = frame::attr(series.get(), S::values);
  if (!keep) return PyErr_Clear(), false;
  if (Py_TYPE(keep.get()) != reinterpret_cast<PyTypeObject*>(state::libs.ndarray)) return false;
  if (!buffer.take(keep.get(), rows)) return false;
  view = {buffer.data(), buffer.stride()};
  return true;
}

// The same score in one native pass, when every operation the general path
// would make is numpy's or pandas' own on float64 columns: then the result is
// the same to the bit and nothing else can tell the difference. Empty when
// that does not hold (no exception set); the general path then runs.
std::optional<Ref> score_fast(PyObject* df) noexcept {
  const auto& libs = state::libs;
  if (Py_TYPE(df) != reinterpret_cast<PyTypeObject*>(libs.pd_dataframe)) return std::nullopt;
  if (!resolves_to(S::pd, S::Series, libs.pandas, libs.pd_series)) return std::nullopt;
  if (!resolves_to(S::np, S::where, libs.numpy, libs.np_where)) return std::nullopt;
  Ref index = frame::attr(df, S::index);
  if (!index) return PyErr_Clear(), std::nullopt;
  Py_ssize_t rows = PyObject_Length(index.get());
  if (rows < 0) return PyErr_Clear(), std::nullopt;

  constexpr std::size_t kCols = kScoredColumns.size();
  Ref arrays[kCols];
  frame::DoubleBuffer buffers[kCols];
  ColumnView views[kCols];
  for (std::size_t i = 0; i < kCols; ++i)
    if (!view_column(df, kScoredColumns[i], rows, arrays[i], buffers[i], views[i]))
      return std::nullopt;

  Ref rows_obj = Ref::steal(PyLong_FromSsize_t(rows));
  if (!rows_obj) return Ref();
  Ref out = frame::call(libs.np_empty, {rows_obj.get()});
  if (!out) return Ref();
  {
    frame::DoubleBuffer target;
    if (!target.take(out.get(), rows, /*writable=*/true) || !target.contiguous()) {
      PyErr_SetString(PyExc_SystemError, "numpy.empty gave an unexpected array");
      return Ref();
    }
    score_rows(views, rows, target.mutable_data());
  }
  return frame::call(libs.pd_series, {out.get(), index.get()}, constants::kw_index);
}

}  // namespace

Ref score(Body& body, PyObject* df) noexcept {
  std::optional<Ref> fast = body.at(40, [&] { return score_fast(df); });
  if (fast) return std::move(*fast);
  return score_general(body, df);
}

Ref finish(Body& body, PyObject* df, PyObject* strength, PyObject* signal_window) noexcept {
  bool ok = body.at(62, [&] {
    Ref atr = frame::column(df, str(S::ATR_14));
    if (!atr) return false;
    Ref scaled = Ref::steal(PyNumber_Multiply(strength, atr.get()));
    return scaled && frame::set_column(df, str(S::Technical_Strength), scaled.get()) == 0;
  });
  if (!ok) return {};
  ok = body.at(65, [&] {
    Ref scaled = frame::column(df, str(S::Technical_Strength));
    if (!scaled) return false;
    Ref signal = frame::rolling_mean(scaled.get(), signal_window);
    return signal && frame::set_column(df, str(S::Technical_Strength_Signal), signal.get()) == 0;
  });
  if (!ok) return {};
  return body.at(67, [&] {
    return frame::select(df, {str(S::Date), str(S::Close), str(S::Technical_Strength),
                              str(S::Technical_Strength_Signal)});
  });
}

}  // namespace tavrin::scoring
