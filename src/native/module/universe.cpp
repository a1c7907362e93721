// compute_universe: the one pass of many prepared tables on the native worker
// threads, for compute_many.
//
// The calling thread holds the GIL for the whole call (pool::run keeps it):
// the arrays the workers read and write are numpy arrays the caller made or
// holds, and while the GIL is held no Python code can run to change, resize
// or free them, so nothing needs to be copied first. The workers touch no
// Python object: everything they need is taken out of the tuples here,
// before they start.
#include "module/universe.hpp"

#include "core/errors.hpp"
#include "core/names.hpp"
#include "core/pool.hpp"
#include "core/state.hpp"
#include "frame/frame.hpp"
#include "kernels/supertrend.hpp"
#include "libraries/libraries.hpp"
#include "module/float_columns.hpp"
#include "scoring/strength_state.hpp"
#include "scoring/table_pass.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace tavrin::internals {

namespace {

// One table of the call: its arrays, held until the call returns.
struct Table {
  Column high, low, close, strength, signal;
  std::size_t rows = 0;
  std::size_t window = 0;
  bool served = false;   // the kernels stand in for this table's indicators
  bool computed = false;  // written by the worker that ran it
};

// Whether the prices are in every kernel's domain (the Supertrends' whole
// table, as the kernel itself judges it), and whether some range is zero.
bool in_domain(const Table& t, bool& shifted) noexcept {
  const double *high = t.high.data(), *low = t.low.data(), *close = t.close.data();
  for (const auto& line : scoring::strength::kSupertrends)
    if (!kernels::supertrend_in_domain(high, low, close, t.rows, line.length, line.multiplier))
      return false;
  shifted = false;
  for (std::size_t i = 0; i < t.rows && !shifted; ++i)
    shifted = kernels::detail::shifts_ranges(high[i], low[i]);
  return true;
}

scoring::Bars bars_of(Table& t) noexcept {
  return {t.high.data(), t.low.data(), t.close.data(), t.strength.mutable_data(),
          t.signal.mutable_data()};
}

// A table's one pass on one worker, as the whole-table call makes it in
// its sequential form; false (nothing written) when the prices are outside
// a kernel's domain, and the table is the libraries'.
bool compute_table(Table& t) noexcept {
  bool shifted = false;
  if (!in_domain(t, shifted)) return false;
  scoring::run_table_sequential(bars_of(t), t.rows, t.window, shifted);
  return true;
}

// The guard's answer for one index, asked again only for an index of
// another type or dtype than the last one asked about (a universe's tables
// mostly share one kind of index: a RangeIndex, or dates). An index whose
// labels could be strings is asked about every time.
struct Guard {
  bool unloaded;
  PyTypeObject* type = nullptr;
  Ref dtype;
  bool answer = false;

  bool ask(PyObject* index) noexcept {
    Ref dtype_now = Ref::steal(PyObject_GetAttrString(index, "dtype"));
    if (!dtype_now) clear_error();
    bool plain = false;
    if (dtype_now) {
      Ref kind = Ref::steal(PyObject_GetAttrString(dtype_now.get(), "kind"));
      if (!kind) clear_error();
      plain = kind && PyUnicode_Check(kind.get()) && PyUnicode_GET_LENGTH(kind.get()) == 1 &&
              std::strchr("iufbmM", static_cast<int>(PyUnicode_READ_CHAR(kind.get(), 0))) != nullptr;
    }
    if (plain && type == Py_TYPE(index) && dtype.get() == dtype_now.get()) return answer;
    answer = libraries::kernels_serve(index, unloaded);
    type = plain ? Py_TYPE(index) : nullptr;
    dtype = plain ? std::move(dtype_now) : Ref();
    return answer;
  }
};

bool size_of(PyObject* obj, const char* what, std::size_t& out) noexcept {
  const Py_ssize_t v = PyLong_AsSsize_t(obj);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 1) {
    PyErr_Format(PyExc_ValueError, "%s must be at least 1", what);
    return false;
  }
  out = static_cast<std::size_t>(v);
  return true;
}

// Takes one (index, high, low, close, strength, signal, window) tuple.
bool take(PyObject* item, Table& t, Guard& guard) noexcept {
  if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 7) {
    PyErr_SetString(PyExc_TypeError,
                    "each table must be a tuple (index, high, low, close, strength, signal, window)");
    return false;
  }
  PyObject* const* parts = &PyTuple_GET_ITEM(item, 0);
  if (!t.high.acquire(parts[1], "high") || !t.low.acquire(parts[2], "low") ||
      !t.close.acquire(parts[3], "close") || !t.strength.acquire(parts[4], "strength", true) ||
      !t.signal.acquire(parts[5], "signal", true) || !size_of(parts[6], "window", t.window))
    return false;
  t.rows = t.high.size();
  for (const Column* c : {&t.low, &t.close, &t.strength, &t.signal})
    if (c->size() != t.rows) {
      PyErr_SetString(PyExc_ValueError, "a table's arrays must all have its rows");
      return false;
    }
  t.served = t.rows != 0 && guard.ask(parts[0]);
  return true;
}

}  // namespace

// compute_universe(tables, unloaded, threads): for each (index, high, low,
// close, strength, signal, window) of the list, Technical_Strength into
// `strength` and its signal into `signal`, as _compute_strength computes a
// table of those prices on that index, where the kernels serve it. Returns
// one byte per table: 1 computed, 0 left to compute_strength (the guard
// stands aside for this call or index, or the prices are outside a
// kernel's domain; its outputs are untouched). `threads`: at most that many
// workers, 0 for the process's width. Ctrl-C ends the call with
// KeyboardInterrupt within the time of the tables being computed.
PyObject* compute_universe(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "compute_universe() takes 3 arguments (%zd given)", nargs);
    return nullptr;
  }
  if (!PyList_CheckExact(args[0])) {
    PyErr_SetString(PyExc_TypeError, "tables must be a list");
    return nullptr;
  }
  const int unloaded = PyObject_IsTrue(args[1]);
  if (unloaded < 0) return nullptr;
  const Py_ssize_t threads = PyLong_AsSsize_t(args[2]);
  if (threads == -1 && PyErr_Occurred()) return nullptr;
  if (threads < 0) {
    PyErr_SetString(PyExc_ValueError, "threads must be at least 0");
    return nullptr;
  }
  // A list the caller made, which no Python code runs to change while the
  // items are taken (nothing here calls back into code that could see it,
  // but the index's dtype property).
  Ref list = Ref::borrow(args[0]);
  const auto count = static_cast<std::size_t>(PyList_GET_SIZE(list.get()));
  std::unique_ptr<Table[]> tables(new (std::nothrow) Table[count ? count : 1]);
  if (!tables) return PyErr_NoMemory();
  // The floating-point environment and the libraries' state, in this
  // thread, before any worker starts (they compute under this thread's
  // environment, which the guard has found the default one).
  Guard guard{static_cast<bool>(unloaded)};
  std::unique_ptr<Ref[]> items(new (std::nothrow) Ref[count ? count : 1]);
  if (!items) return PyErr_NoMemory();
  for (std::size_t i = 0; i < count; ++i) {
    if (static_cast<std::size_t>(PyList_GET_SIZE(list.get())) != count) {
      PyErr_SetString(PyExc_RuntimeError, "tables changed size during the call");
      return nullptr;
    }
    items[i] = Ref::borrow(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(i)));
    if (!take(items[i].get(), tables[i], guard)) return nullptr;
  }
  // With fewer tables than threads, a long table's own parallel pass (its
  // indicators side by side) uses the threads the other tables leave idle:
  // those are computed one after another, after the rest.
  const std::size_t width = threads ? static_cast<std::size_t>(threads) : pool::width();
  const bool few = count < width;
  auto alone = [&](const Table& t) { return few && t.rows >= scoring::kParallelRows; };
  auto work = [&](std::size_t i) noexcept {
    Table& t = tables[i];
    if (t.served && !alone(t)) t.computed = compute_table(t);
  };
  if (pool::run(count, work, static_cast<std::size_t>(threads)) < 0) return nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    Table& t = tables[i];
    bool shifted = false;
    if (!t.served || !alone(t) || !in_domain(t, shifted)) continue;
    if (scoring::run_table_parallel(bars_of(t), t.rows, t.window, shifted,
                                    static_cast<std::size_t>(threads)) < 0)
      return nullptr;
    t.computed = true;
  }
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count)));
  if (!out) return nullptr;
  char* bytes = PyBytes_AS_STRING(out.get());
  for (std::size_t i = 0; i < count; ++i) bytes[i] = tables[i].computed ? 1 : 0;
  return out.release();
}

}  // namespace tavrin::internals
