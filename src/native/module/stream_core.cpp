#include "module/stream_core.hpp"

#include "core/pool.hpp"
#include "module/float_columns.hpp"
#include "scoring/strength_state.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <memory>
#include <optional>
#include <vector>

namespace tavrin::internals {

namespace {

using scoring::Bars;
using scoring::StrengthState;

// Where a stream's Python column keeps its elements, as a universe's advance
// last found it: the array, held, so that the pointer stays good while the
// array is the column's (numpy resizes no array another reference holds).
// Between advances it is the array the column holds, unless the stream's
// own calls have moved the column since (then the next advance lets it go).
struct Mirror {
  Ref array;
  char* data = nullptr;
  Py_ssize_t length = 0;
  bool float64 = false, int64 = false;

  // The storage of `a`; false (an exception set) only when the buffer
  // cannot be read at all for a reason other than its kind.
  void take(Ref a) noexcept {
    array = std::move(a);
    data = nullptr;
    length = 0;
    float64 = int64 = false;
    Py_buffer view;
    if (PyObject_GetBuffer(array.get(), &view, PyBUF_RECORDS) < 0) {
      PyErr_Clear();  // not a writable strided buffer: the stream's own code takes its bar
      return;
    }
    if (view.ndim == 1 && view.itemsize == 8 && PyBuffer_IsContiguous(&view, 'C')) {
      data = static_cast<char*>(view.buf);
      length = view.shape[0];
      float64 = is_float64(view);
      int64 = is_int64(view);
    }
    PyBuffer_Release(&view);
  }

  void clear() noexcept {
    array.reset();
    data = nullptr;
    length = 0;
    float64 = int64 = false;
  }
};

struct CoreData {
  explicit CoreData(std::size_t w) : window(w) {}

  std::size_t window;
  std::vector<double> high, low, close, strength, signal;
  // The state after the last row and before it; empty when it must be
  // built again from the first row.
  std::optional<StrengthState> state, before_last;
  // Bars with High == Low, and bars whose hl2 add numpy would warn about.
  std::size_t zero_ranges = 0, hl2_faults = 0;
  // The earlier rows whose outputs the last call changed.
  std::vector<std::size_t> revised;
  // The stream's Open, High, Low, Close and dates (nanoseconds) storage, as
  // a universe's advance last found it.
  Mirror mirrors[5];

  // What begin() saw, for rollback(): the counts, the last row
  // (replace_last writes it in place), every column as it was once a call
  // overwrites the outputs of earlier rows, and the states, each copied
  // only when a call is about to change it. A bar carried on from the last
  // row copies one state: the state before it is then before_last
  // (`carried`), and only the old before_last needs keeping.
  struct Savepoint {
    std::size_t rows = 0, zero_ranges = 0, hl2_faults = 0;
    std::vector<std::size_t> revised;
    double last[5] = {};
    bool whole = false;
    std::vector<double> columns[5];
    bool state_kept = false, before_kept = false, carried = false;
    std::optional<StrengthState> state, before_last;
  };
  // The savepoint of the call under way, or null. Its storage is kept
  // between calls (`spare`): a universe's advance would otherwise touch
  // fresh pages for every stream.
  Savepoint* saved = nullptr;
  std::unique_ptr<Savepoint> spare;

  std::size_t rows() const noexcept { return high.size(); }
  // The pointers go stale when a column grows, so run asks for them again after the appends.
  Bars bars() noexcept {
    return {high.data(), low.data(), close.data(), strength.data(), signal.data()};
  }

  // Each flag is 0 or 1, so adding and later removing the same bar cancels out exactly. To remove
  // a bar, pass the prices it was counted with, before they are overwritten.
  void count(double h, double l, bool add) noexcept {
    const std::size_t zero = kernels::detail::shifts_ranges(h, l);
    const std::size_t fault = !kernels::detail::hl2_in_domain(h, l);
    if (add) {
      zero_ranges += zero;
      hl2_faults += fault;
    } else {
      zero_ranges -= zero;
      hl2_faults -= fault;
    }
  }

  // For prices that were assigned wholesale and did not come through append.
  void recount() noexcept {
    zero_ranges = hl2_faults = 0;
    for (std::size_t i = 0; i < rows(); ++i) count(high[i], low[i], true);
  }

  void begin() {
    if (!spare) spare = std::make_unique<Savepoint>();
    saved = spare.get();
    Savepoint& p = *saved;
    p.whole = p.state_kept = p.before_kept = p.carried = false;
    p.state.reset();
    p.before_last.reset();
    p.rows = rows();
    p.zero_ranges = zero_ranges;
    p.hl2_faults = hl2_faults;
    p.revised = revised;
    if (p.rows) {
      const std::size_t i = p.rows - 1;
      const double last[5] = {high[i], low[i], close[i], strength[i], signal[i]};
      std::copy(last, last + 5, p.last);
    }
  }

  void keep_before() noexcept {
    if (!saved || saved->before_kept) return;
    saved->before_last = before_last;
    saved->before_kept = true;
  }

  // Before the states change (other than by a carried bar): both as
  // begin() saw them.
  void keep_states() noexcept {
    if (!saved || saved->state_kept) return;
    keep_before();
    saved->state = saved->carried ? before_last : state;
    saved->state_kept = true;
  }

  // Before a call overwrites rows below the savepoint's: every column as
  // begin() saw it.
  void keep_all() {
    if (!saved || saved->whole) return;
    Savepoint& p = *saved;
    std::vector<double>* targets[] = {&high, &low, &close, &strength, &signal};
    for (int k = 0; k < 5; ++k) {
      p.columns[k].assign(targets[k]->begin(), targets[k]->begin() + p.rows);
      if (p.rows) p.columns[k][p.rows - 1] = p.last[k];
    }
    p.whole = true;
  }

  // The columns, states and counts as begin() saw them.
  void rollback() noexcept {
    if (!saved) return;
    Savepoint& p = *saved;
    std::vector<double>* targets[] = {&high, &low, &close, &strength, &signal};
    for (int k = 0; k < 5; ++k) {
      if (p.whole) {
        targets[k]->swap(p.columns[k]);
      } else {
        targets[k]->resize(p.rows);
        if (p.rows) (*targets[k])[p.rows - 1] = p.last[k];
      }
    }
    zero_ranges = p.zero_ranges;
    hl2_faults = p.hl2_faults;
    if (p.state_kept) {
      state = std::move(p.state);
    } else if (p.carried) {
      state = std::move(before_last);
    }
    if (p.before_kept) before_last = std::move(p.before_last);
    revised.swap(p.revised);
    end();
  }

  // No savepoint from here on; copies of whole columns are let go.
  void end() noexcept {
    if (saved && saved->whole)
      for (auto& column : saved->columns) std::vector<double>().swap(column);
    saved = nullptr;
  }

  // The earlier outputs a call compares its own with: those begin() saw.
  const double* was(int column) const noexcept {
    if (saved && saved->whole) return saved->columns[column].data();
    return column == 3 ? strength.data() : signal.data();
  }

  void forget_state() noexcept {
    keep_states();
    state.reset();
    before_last.reset();
  }

  // Steps rows [from, rows()) from the state as it stands.
  void run(std::size_t from) noexcept {
    const std::size_t n = rows();
    bool lines[2];
    scoring::supertrend_lines(n, lines);
    const Bars b = bars();
    if (from + 1 < n) {
      keep_states();
      state->run(b, from, n - 1, lines);
    }
    if (from < n) {
      if (saved && !saved->state_kept && !saved->carried) {
        // One bar carried on: the state before it becomes before_last.
        keep_before();
        saved->carried = true;
      } else {
        keep_states();
      }
      before_last = *state;
      state->step(b, n - 1, lines);
    }
  }

  // Rows [old_rows, rows()) are new. The state carries on from the last row
  // when it stands there and no rule of the libraries reaches back: the
  // table is past every line's minimum and the ranges' shift is unchanged.
  // Otherwise every row is computed again from the first, and the earlier
  // rows whose outputs change are noted.
  void advance(std::size_t old_rows) {
    revised.clear();
    const bool shifted = zero_ranges > 0;
    if (state && state->rows() == old_rows && old_rows >= scoring::strength::kShortTable &&
        state->shifted() == shifted) {
      run(old_rows);
      return;
    }
    keep_all();
    keep_states();
    std::vector<double> was_strength(strength.begin(), strength.begin() + old_rows);
    std::vector<double> was_signal(signal.begin(), signal.begin() + old_rows);
    before_last.reset();
    state.emplace(window, shifted);
    run(0);
    note_revised(was_strength.data(), was_signal.data(), old_rows);
  }

  void note_revised(const double* was_strength, const double* was_signal, std::size_t rows) {
    // Compares bits and not values. A NaN that stays the same NaN is not a revision, though NaN !=
    // NaN, while a change from 0.0 to -0.0 is one.
    for (std::size_t i = 0; i < rows; ++i)
      if (std::bit_cast<std::uint64_t>(was_strength[i]) != std::bit_cast<std::uint64_t>(strength[i]) ||
          std::bit_cast<std::uint64_t>(was_signal[i]) != std::bit_cast<std::uint64_t>(signal[i]))
        revised.push_back(i);
  }

  void append(double h, double l, double c) {
    high.push_back(h);
    low.push_back(l);
    close.push_back(c);
    // Placeholders that keep the columns level; advance writes the real outputs.
    strength.push_back(0.0);
    signal.push_back(0.0);
    count(h, l, true);
  }

  // Drops rows past `n` (a call that failed gives its rows back).
  void truncate(std::size_t n) noexcept {
    // The dropped bars are uncounted while their prices can still be read, so this loop has to
    // come before the resize.
    for (std::size_t i = n; i < rows(); ++i) count(high[i], low[i], false);
    for (auto* v : {&high, &low, &close, &strength, &signal}) v->resize(n);
    // The states may stand past the new end, so both go, even when no row is dropped.
    forget_state();
  }

  // The libraries compute this table quietly with the kernels' bits, as far
  // as the Supertrend's domain goes (the rest is the caller's to ask). Only
  // meaningful right after an advance.
  bool in_domain() const noexcept {
    bool lines[2];
    scoring::supertrend_lines(rows(), lines);
    if (!lines[1]) return true;  // pandas_ta returns None before it adds anything
    // Without a state, as after load, truncate or set_result, this is false once the second line
    // exists. A single bar whose hl2 add would warn is enough for a no.
    return hl2_faults == 0 && state && state->supertrends_in_domain(lines);
  }

  std::size_t nbytes() const noexcept {
    std::size_t total = sizeof(CoreData) + revised.capacity() * sizeof(std::size_t);
    for (const auto* v : {&high, &low, &close, &strength, &signal}) total += v->capacity() * sizeof(double);
    if (state) total += sizeof(StrengthState);
    if (before_last) total += sizeof(StrengthState);
    if (spare) total += sizeof(Savepoint);
    return total;
  }
};

struct CoreObject {
  PyObject_HEAD
  CoreData* d;
};

PyTypeObject* core_type = nullptr;

// No type check: `self` must be a StreamCore, which the method table guarantees and advance_many
// checks for itself.
CoreData& data_of(PyObject* self) noexcept { return *reinterpret_cast<CoreObject*>(self)->d; }

PyObject* revised_list(const CoreData& d) noexcept {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(d.revised.size())));
  if (!list) return nullptr;
  for (std::size_t k = 0; k < d.revised.size(); ++k) {
    PyObject* row = PyLong_FromSize_t(d.revised[k]);
    if (!row) return nullptr;
    // SET_ITEM takes over the reference to `row`. If an earlier row number could not be made, the
    // list is dropped with its unfilled slots null, which a list allows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), row);
  }
  return list.release();
}

PyObject* core_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static const char* keywords[] = {"signal_window", nullptr};
  long long window = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L:StreamCore", const_cast<char**>(keywords),
                                   &window))
    return nullptr;
  // Checked while still signed: a negative window cast to size_t would become a huge one.
  if (window < 1) {
    PyErr_Format(PyExc_ValueError, "signal_window must be at least 1, got %lld", window);
    return nullptr;
  }
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  auto* d = new (std::nothrow) CoreData(static_cast<std::size_t>(window));
  // tp_alloc zeroes the object, so `d` is null here, and core_dealloc, run when `self` is dropped,
  // deletes a null pointer, which does nothing.
  if (!d) return PyErr_NoMemory();
  reinterpret_cast<CoreObject*>(self.get())->d = d;
  return self.release();
}

void core_dealloc(PyObject* self) noexcept {
  // An instance of a heap type holds a reference to its type. The type is read before the object
  // is freed, and its reference is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<CoreObject*>(self)->d;
  type->tp_free(self);
  Py_DECREF(type);
}

// extend(high, low, close) -> the earlier rows whose outputs changed.
PyObject* core_extend(PyObject* self, PyObject* args) noexcept {
  PyObject *h, *l, *c;
  if (!PyArg_ParseTuple(args, "OOO:extend", &h, &l, &c)) return nullptr;
  Column high, low, close;
  if (!high.acquire(h, "high") || !low.acquire(l, "low") || !close.acquire(c, "close"))
    return nullptr;
  if (low.size() != high.size() || close.size() != high.size()) {
    PyErr_SetString(PyExc_ValueError, "high, low and close must have one length");
    return nullptr;
  }
  CoreData& d = data_of(self);
  const std::size_t old_rows = d.rows();
  try {
    const std::size_t n = old_rows + high.size();
    // Room for a quarter more, as the stream's own columns keep: the bars
    // that follow a history move nothing.
    for (auto* v : {&d.high, &d.low, &d.close, &d.strength, &d.signal})
      if (v->capacity() < n) v->reserve(std::max(n + n / 4 + 16, 2 * v->capacity()));
    for (std::size_t i = 0; i < high.size(); ++i)
      d.append(high.data()[i], low.data()[i], close.data()[i]);
    d.advance(old_rows);
  } catch (const std::bad_alloc&) {
    // Under a savepoint the caller's rollback() gives the bar back.
    if (!d.saved) d.truncate(old_rows);
    return PyErr_NoMemory();
  }
  return revised_list(d);
}

bool three_doubles(PyObject* const* args, Py_ssize_t nargs, const char* name, double (&v)[3]) noexcept {
  // Called from METH_FASTCALL methods, for which the interpreter doesn't count the arguments.
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "%s() takes 3 arguments (high, low, close), %zd given", name, nargs);
    return false;
  }
  for (int k = 0; k < 3; ++k) {
    v[k] = PyFloat_AsDouble(args[k]);
    // -1.0 is both a valid price and the error value, so only a pending exception tells them
    // apart.
    if (v[k] == -1.0 && PyErr_Occurred()) return false;
  }
  return true;
}

PyObject* last_outputs(const CoreData& d) noexcept {
  // Needs at least one row, or the subtraction wraps around. core_push has just appended one.
  const std::size_t i = d.rows() - 1;
  return Py_BuildValue("(dd)", d.strength[i], d.signal[i]);
}

// push(high, low, close) -> (Technical_Strength, signal) of the new bar.
PyObject* core_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  double v[3];
  if (!three_doubles(args, nargs, "push", v)) return nullptr;
  CoreData& d = data_of(self);
  const std::size_t old_rows = d.rows();
  try {
    d.append(v[0], v[1], v[2]);
    d.advance(old_rows);
  } catch (const std::bad_alloc&) {
    // Under a savepoint the caller's rollback() gives the bar back.
    if (!d.saved) d.truncate(old_rows);
    return PyErr_NoMemory();
  }
  return last_outputs(d);
}

// replace_last(high, low, close) -> the earlier rows whose outputs changed.
PyObject* core_replace_last(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  double v[3];
  if (!three_doubles(args, nargs, "replace_last", v)) return nullptr;
  CoreData& d = data_of(self);
  const std::size_t n = d.rows();
  if (n == 0) {
    PyErr_SetString(PyExc_IndexError, "replace_last on a stream without bars");
    return nullptr;
  }
  const std::size_t last = n - 1;
  d.count(d.high[last], d.low[last], false);
  d.high[last] = v[0];
  d.low[last] = v[1];
  d.close[last] = v[2];
  d.count(v[0], v[1], true);
  try {
    const bool carry = d.state && d.state->rows() == n && d.before_last &&
                       d.before_last->rows() == last &&
                       d.before_last->shifted() == (d.zero_ranges > 0);
    d.keep_states();
    if (carry) {
      d.state = *d.before_last;
    } else {
      d.forget_state();
    }
    d.advance(last);
  } catch (const std::bad_alloc&) {
    // Under a savepoint the caller's rollback() gives the bar back.
    if (!d.saved) d.truncate(last);
    return PyErr_NoMemory();
  }
  return revised_list(d);
}

// set_result(strength, signal, old_rows): outputs computed elsewhere (by the
// libraries) for every row; returns the rows below old_rows that changed.
PyObject* core_set_result(PyObject* self, PyObject* args) noexcept {
  PyObject *s, *g;
  Py_ssize_t old_rows;
  if (!PyArg_ParseTuple(args, "OOn:set_result", &s, &g, &old_rows)) return nullptr;
  Column strength, signal;
  if (!strength.acquire(s, "strength") || !signal.acquire(g, "signal")) return nullptr;
  CoreData& d = data_of(self);
  if (strength.size() != d.rows() || signal.size() != d.rows() || old_rows < 0 ||
      static_cast<std::size_t>(old_rows) > d.rows()) {
    PyErr_SetString(PyExc_ValueError, "set_result: the outputs must have one value a row");
    return nullptr;
  }
  try {
    // The rows changed since the call began: a call whose kernels'
    // outputs the libraries' replace compares the libraries' with the
    // stream's own earlier outputs, not with the kernels'.
    d.keep_all();
    d.revised.clear();
    const double* before_s = d.was(3);
    const double* before_g = d.was(4);
    std::vector<double> was_strength(before_s, before_s + old_rows);
    std::vector<double> was_signal(before_g, before_g + old_rows);
    std::memcpy(d.strength.data(), strength.data(), d.rows() * sizeof(double));
    std::memcpy(d.signal.data(), signal.data(), d.rows() * sizeof(double));
    d.note_revised(was_strength.data(), was_signal.data(), static_cast<std::size_t>(old_rows));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  d.forget_state();
  return revised_list(d);
}

// load(high, low, close, strength, signal): a whole table with its outputs.
PyObject* core_load(PyObject* self, PyObject* args) noexcept {
  PyObject* objects[5];
  if (!PyArg_ParseTuple(args, "OOOOO:load", &objects[0], &objects[1], &objects[2], &objects[3],
                        &objects[4]))
    return nullptr;
  Column columns[5];
  const char* names[] = {"high", "low", "close", "strength", "signal"};
  for (int k = 0; k < 5; ++k) {
    if (!columns[k].acquire(objects[k], names[k])) return nullptr;
    if (columns[k].size() != columns[0].size()) {
      PyErr_SetString(PyExc_ValueError, "load: the columns must have one length");
      return nullptr;
    }
  }
  CoreData& d = data_of(self);
  try {
    d.keep_all();
    std::vector<double>* targets[] = {&d.high, &d.low, &d.close, &d.strength, &d.signal};
    for (int k = 0; k < 5; ++k)
      targets[k]->assign(columns[k].data(), columns[k].data() + columns[k].size());
  } catch (const std::bad_alloc&) {
    if (!d.saved) d.truncate(0);
    return PyErr_NoMemory();
  }
  d.recount();
  d.forget_state();
  d.revised.clear();
  Py_RETURN_NONE;
}

PyObject* core_truncate(PyObject* self, PyObject* arg) noexcept {
  const Py_ssize_t n = PyLong_AsSsize_t(arg);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  CoreData& d = data_of(self);
  if (n < 0 || static_cast<std::size_t>(n) > d.rows()) {
    PyErr_SetString(PyExc_ValueError, "truncate: no such row count");
    return nullptr;
  }
  try {
    if (d.saved && static_cast<std::size_t>(n) < d.saved->rows) d.keep_all();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  d.truncate(static_cast<std::size_t>(n));
  Py_RETURN_NONE;
}

// begin(), rollback(), commit(): a savepoint. rollback() gives the core back
// as begin() saw it (columns, outputs, states), so that a call refused after
// the core took its bars leaves the stream as fast as it was.
PyObject* core_begin(PyObject* self, PyObject*) noexcept {
  try {
    data_of(self).begin();
  } catch (const std::bad_alloc&) {
    data_of(self).end();
    return PyErr_NoMemory();
  }
  Py_RETURN_NONE;
}

PyObject* core_rollback(PyObject* self, PyObject*) noexcept {
  data_of(self).rollback();
  Py_RETURN_NONE;
}

PyObject* core_commit(PyObject* self, PyObject*) noexcept {
  data_of(self).end();
  Py_RETURN_NONE;
}

PyObject* core_state_rows(PyObject* self, void*) noexcept {
  const CoreData& d = data_of(self);
  if (!d.state) Py_RETURN_NONE;
  return PyLong_FromSize_t(d.state->rows());
}

PyObject* as_bytes(const std::vector<double>& v, Py_ssize_t start, Py_ssize_t stop) noexcept {
  // Copies the rows as raw doubles in the machine's byte order. `start` and `stop` must already be
  // checked against the column.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data() + start),
                                   (stop - start) * static_cast<Py_ssize_t>(sizeof(double)));
}

// outputs(start, stop) -> (strength, signal) of rows [start, stop), as bytes.
PyObject* core_outputs(PyObject* self, PyObject* args) noexcept {
  Py_ssize_t start, stop;
  if (!PyArg_ParseTuple(args, "nn:outputs", &start, &stop)) return nullptr;
  CoreData& d = data_of(self);
  const auto n = static_cast<Py_ssize_t>(d.rows());
  // Negative positions are refused and not counted from the end as in a Python slice. An empty
  // range such as (5, 5) is allowed and gives empty bytes.
  if (start < 0 || stop < start || stop > n) {
    PyErr_SetString(PyExc_IndexError, "outputs: rows out of range");
    return nullptr;
  }
  Ref s = Ref::steal(as_bytes(d.strength, start, stop));
  // Each copy is made only if the one before succeeded, so testing the last covers them all.
  Ref g = s ? Ref::steal(as_bytes(d.signal, start, stop)) : Ref();
  if (!g) return nullptr;
  return PyTuple_Pack(2, s.get(), g.get());
}

// prices(start, stop) -> (high, low, close) of rows [start, stop), as bytes.
PyObject* core_prices(PyObject* self, PyObject* args) noexcept {
  Py_ssize_t start, stop;
  if (!PyArg_ParseTuple(args, "nn:prices", &start, &stop)) return nullptr;
  CoreData& d = data_of(self);
  const auto n = static_cast<Py_ssize_t>(d.rows());
  if (start < 0 || stop < start || stop > n) {
    PyErr_SetString(PyExc_IndexError, "prices: rows out of range");
    return nullptr;
  }
  Ref h = Ref::steal(as_bytes(d.high, start, stop));
  Ref l = h ? Ref::steal(as_bytes(d.low, start, stop)) : Ref();
  Ref c = l ? Ref::steal(as_bytes(d.close, start, stop)) : Ref();
  if (!c) return nullptr;
  return PyTuple_Pack(3, h.get(), l.get(), c.get());
}

PyObject* core_in_domain(PyObject* self, PyObject*) noexcept {
  return PyBool_FromLong(data_of(self).in_domain());
}

// Gives the same list again after a push, whose own result has no place for it.
PyObject* core_revised(PyObject* self, void*) noexcept { return revised_list(data_of(self)); }

PyObject* core_nbytes(PyObject* self, void*) noexcept {
  return PyLong_FromSize_t(data_of(self).nbytes());
}

PyObject* core_window(PyObject* self, void*) noexcept {
  return PyLong_FromSize_t(data_of(self).window);
}

// Serves len() through the sequence length slot.
Py_ssize_t core_length(PyObject* self) noexcept {
  return static_cast<Py_ssize_t>(data_of(self).rows());
}

PyMethodDef core_methods[] = {
    {"extend", core_extend, METH_VARARGS,
     "extend(high, low, close) -> list of the earlier rows whose outputs changed"},
    {"push", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_push)), METH_FASTCALL,
     "push(high, low, close) -> (Technical_Strength, Technical_Strength_Signal)"},
    {"replace_last",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_replace_last)), METH_FASTCALL,
     "replace_last(high, low, close) -> list of the earlier rows whose outputs changed"},
    {"set_result", core_set_result, METH_VARARGS,
     "set_result(strength, signal, old_rows) -> list of rows below old_rows that changed"},
    {"load", core_load, METH_VARARGS, "load(high, low, close, strength, signal)"},
    {"truncate", core_truncate, METH_O, "truncate(rows): drop the rows past `rows`"},
    {"begin", core_begin, METH_NOARGS, "begin(): a savepoint for rollback()"},
    {"rollback", core_rollback, METH_NOARGS, "rollback(): the core as begin() saw it"},
    {"commit", core_commit, METH_NOARGS, "commit(): drop the savepoint"},
    {"outputs", core_outputs, METH_VARARGS, "outputs(start, stop) -> (strength, signal) bytes"},
    {"prices", core_prices, METH_VARARGS, "prices(start, stop) -> (high, low, close) bytes"},
    {"in_domain", core_in_domain, METH_NOARGS,
     "in_domain() -> whether pandas_ta computes this table's Supertrends as the kernels do"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef core_getset[] = {
    {"revised", core_revised, nullptr, "the earlier rows the last call changed", nullptr},
    {"state_rows", core_state_rows, nullptr,
     "the rows the held state stands after, or None when the next call starts from the first row",
     nullptr},
    {"nbytes", core_nbytes, nullptr, "bytes held: the columns and the states", nullptr},
    {"signal_window", core_window, nullptr, "the signal's window", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot core_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(core_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(core_dealloc)},
    {Py_tp_methods, core_methods},
    {Py_tp_getset, core_getset},
    {Py_sq_length, reinterpret_cast<void*>(core_length)},
    {Py_tp_doc, const_cast<char*>("StreamCore(signal_window): a table's prices, outputs and "
                                  "indicator states, advanced bar by bar")},
    {0, nullptr},
};

// No base-type flag, so the class can't be subclassed and the exact type test in advance_many
// misses no valid core. No GC flag either, as a core holds numbers and no Python objects.
PyType_Spec core_spec = {
    "tavrin_strength._internals.StreamCore",
    sizeof(CoreObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    core_slots,
};


// --- a universe's advance: the streams' own bar in one pass ------------------
//
// advance_streams reads the StrengthStream objects of a universe (the
// attributes below, which stream.py keeps for this pass) and carries on the
// streams whose bar the kernels take as push takes it. The quiet ones (no
// note to give, nothing revised, still in the kernels' domain) are done
// whole: the bar written into the stream's columns, as _advanced writes it,
// with what it wrote over kept, and the core stepped under its savepoint.
// Those with something to say are left to the stream's own code
// (_advanced), their cores stepped. Then commit() drops every savepoint, or
// rollback() gives every stream and core back.

struct StreamNames {
  PyObject *full, *core, *date_from_index, *index, *all, *repeat, *gap, *range_pending, *full_call,
      *revised, *data, *size, *ns;
};

const StreamNames* stream_names() noexcept {
  static StreamNames names{};
  static bool ready = false;
  if (ready) return &names;
  PyObject** slots[] = {&names.full,    &names.core,      &names.date_from_index, &names.index,
                        &names.all,     &names.repeat,    &names.gap,             &names.range_pending,
                        &names.full_call, &names.revised, &names.data,            &names.size,
                        &names.ns};
  const char* spelled[] = {"_full",          "_core",      "_date_from_index", "_index", "_all",
                           "_repeat",        "_gap",       "_range_pending",   "_full_call",
                           "_revised",       "data",       "size",             "ns"};
  for (std::size_t k = 0; k < std::size(slots); ++k)
    if (*slots[k] == nullptr && (*slots[k] = PyUnicode_InternFromString(spelled[k])) == nullptr)
      return nullptr;
  ready = true;
  return &names;
}

// How a stream's bar goes.
enum Route : std::uint8_t {
  kGeneral = 0,  // not carried on: the universe's general path (push) takes it
  kQuiet = 1,    // carried on natively and written into the stream's columns
  kSpoken = 2,   // carried on natively; _advanced finishes it (notes to give)
  kLooked = 3,   // as kSpoken, and the bar revised rows or left the domain
};

struct Lane {
  std::size_t position = 0;
  Route route = kGeneral;
  Ref stream, core, from_index, index, all;
  CoreData* d = nullptr;
  std::size_t rows = 0;  // before the bar
  double bar[3] = {};
  std::int64_t stamp = 0;
  PyObject* columns[5] = {};  // borrowed: `all` holds them
  // What writing the bar replaced: the columns' size, the labels to come,
  // the last call's mode and revisions. Empty until it is written.
  Ref size, pending, full_call, revised;
  double values[2] = {};  // the bar's Technical_Strength and signal
  bool failed = false;    // the step ran out of memory
};

constexpr std::int64_t kNat = INT64_MIN;

bool is_none(PyObject* o) noexcept { return o == Py_None; }

Ref attr(PyObject* o, PyObject* name) noexcept { return Ref::steal(PyObject_GetAttr(o, name)); }

// How many lanes ahead the read fetches a lane's objects.
constexpr std::size_t kAhead = 8;

// The first `bytes` of an object past its header (of an instance, the
// attribute values CPython keeps inline after it), fetched ahead of reading.
void prefetch_object(PyObject* o, Py_ssize_t bytes = 64) noexcept {
  if (!o) return;
  const char* p = reinterpret_cast<const char*>(o);
  const Py_ssize_t span = Py_TYPE(o)->tp_basicsize + bytes;
  for (Py_ssize_t at = 0; at < span; at += 64) __builtin_prefetch(p + at);
}

// Where a Column keeps its storage, its dates' nanoseconds and its size
// (the offsets of its slots, when its type has them as slots): only to
// fetch those objects ahead, each then read as an attribute.
struct ColumnSlots {
  enum Slot { kData, kNs, kSize };
  PyTypeObject* type = nullptr;
  Py_ssize_t offsets[3] = {-1, -1, -1};
  bool writable = false;  // the size slot

  void find(const Lane& lane, const StreamNames& n) noexcept {
    PyObject* all = lane.all.get();
    if (!all || !PyTuple_CheckExact(all) || PyTuple_GET_SIZE(all) != 5) return;
    type = Py_TYPE(PyTuple_GET_ITEM(all, 0));
    PyObject* names[] = {n.data, n.ns, n.size};
    for (int k = 0; k < 3; ++k) {
      PyObject* descr = _PyType_Lookup(type, names[k]);  // borrowed
      if (descr && Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
        const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
        if (member->type == Py_T_OBJECT_EX) {
          offsets[k] = member->offset;
          if (k == kSize) writable = !(member->flags & Py_READONLY);
        }
      }
    }
  }

  PyObject** slot(PyObject* column, Slot k) const noexcept {
    if (Py_TYPE(column) != type || offsets[k] < 0) return nullptr;
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(column) + offsets[k]);
  }

  // The slot's object, borrowed; null when it is no slot of this type or
  // is unset (then the attribute is read as any other).
  PyObject* peek(PyObject* column, Slot k) const noexcept {
    PyObject** at = slot(column, k);
    return at ? *at : nullptr;
  }

  Ref get(PyObject* column, Slot k, PyObject* name) const noexcept {
    PyObject* value = peek(column, k);
    return value ? Ref::borrow(value) : attr(column, name);
  }

  // column.size = value, as its member descriptor sets it.
  void set_size(PyObject* column, PyObject* name, PyObject* value) const noexcept {
    PyObject** at = writable ? slot(column, kSize) : nullptr;
    if (!at) {
      if (PyObject_SetAttr(column, name, value) < 0) PyErr_Clear();
      return;
    }
    PyObject* old = *at;
    *at = Py_NewRef(value);
    Py_XDECREF(old);
  }

  void fetch(PyObject* column, Slot k) const noexcept {
    if (PyObject* value = peek(column, k)) __builtin_prefetch(value);
  }
};

// A lane's column objects' storage arrays and sizes, and its last date,
// fetched ahead of reading them.
void prefetch_columns(const Lane& lane, const ColumnSlots& slots) noexcept {
  PyObject* all = lane.all.get();
  if (!all || !PyTuple_CheckExact(all) || PyTuple_GET_SIZE(all) != 5) return;
  for (int k = 0; k < 5; ++k) {
    PyObject* column = PyTuple_GET_ITEM(all, k);
    if (Py_TYPE(column) != slots.type) return;
    slots.fetch(column, k == 4 ? ColumnSlots::kNs : ColumnSlots::kData);
    slots.fetch(column, ColumnSlots::kSize);
  }
  if (lane.core && Py_TYPE(lane.core.get()) == core_type) {
    const CoreData& d = data_of(lane.core.get());
    const Mirror& dates = d.mirrors[4];
    const std::size_t rows = d.rows();
    if (dates.data && rows && static_cast<std::size_t>(dates.length) >= rows)
      __builtin_prefetch(dates.data + (rows - 1) * 8);
  }
}

// The attributes _quick reads first, for a stream: false with an
// exception. A stream that computes in full needs no more (lane.core empty).
bool gather(Lane& lane, const StreamNames& n) noexcept {
  PyObject* stream = lane.stream.get();
  Ref full = attr(stream, n.full);
  if (!full) return false;
  if (!is_none(full.get())) return true;
  lane.core = attr(stream, n.core);
  lane.from_index = lane.core ? attr(stream, n.date_from_index) : Ref();
  lane.index = lane.from_index ? attr(stream, n.index) : Ref();
  lane.all = lane.index ? attr(stream, n.all) : Ref();
  return static_cast<bool>(lane.all);
}

// Reading a gathered stream: -1 with an exception, 0 done (its route set),
// 1 when this pass cannot tell how its bar goes (the general path decides
// for the whole call).
int read_lane(Lane& lane, const StreamNames& n, const ColumnSlots& slots, const double* bar,
              std::int64_t stamp, bool dated, std::size_t quiet, std::size_t window,
              PyObject* range_index) noexcept {
  PyObject* stream = lane.stream.get();
  lane.route = kGeneral;
  // _quick: a stream the kernels compute, labelled by a RangeIndex, with bars.
  if (!lane.core) return 0;
  if (Py_TYPE(lane.core.get()) != core_type) return 1;
  lane.d = &data_of(lane.core.get());
  CoreData& d = *lane.d;
  lane.rows = d.rows();
  if (lane.rows == 0) return 0;
  const int by_dates = PyObject_IsTrue(lane.from_index.get());
  if (by_dates < 0) return -1;
  if (by_dates) return 0;
  const int ranged = PyObject_IsInstance(lane.index.get(), range_index);
  if (ranged < 0) return -1;
  if (!ranged) return 0;
  PyObject* all = lane.all.get();
  if (!PyTuple_CheckExact(all) || PyTuple_GET_SIZE(all) != 5) return 1;
  for (int k = 0; k < 5; ++k) {
    PyObject* column = lane.columns[k] = PyTuple_GET_ITEM(all, k);
    const auto which = k == 4 ? ColumnSlots::kNs : ColumnSlots::kData;
    PyObject* array = slots.peek(column, which);
    Ref held;
    if (!array) {
      held = attr(column, k == 4 ? n.ns : n.data);
      if (!held) return -1;
      array = held.get();
    }
    if (k == 4 && is_none(array)) return 1;  // dates held in another unit
    if (array != d.mirrors[k].array.get()) d.mirrors[k].take(Ref::borrow(array));
  }
  // The Open column is float64 (push writes NaN there).
  if (!d.mirrors[0].float64) return d.mirrors[0].data ? 0 : 1;
  const Mirror& dates = d.mirrors[4];
  if (!dates.int64 || static_cast<std::size_t>(dates.length) < lane.rows) return 1;
  const std::int64_t last = reinterpret_cast<const std::int64_t*>(dates.data)[lane.rows - 1];
  std::copy(bar, bar + 3, lane.bar);
  if (!dated) {
    // The last bar's date: a repeat, which the stream's notes name.
    lane.stamp = last;
    lane.route = kSpoken;
    return 0;
  }
  // _goes_on: not missing, not before the last (NaT is before nothing).
  if (stamp == kNat || (stamp < last && last != kNat)) return 0;
  lane.stamp = stamp;
  lane.route = kSpoken;
  // Quiet: not a repeat, no missing price, nothing noted of the bars so far,
  // long enough that its length is not noted either.
  if (stamp == last || bar[0] != bar[0] || bar[1] != bar[1] || bar[2] != bar[2]) return 0;
  if (lane.rows + 1 < quiet || d.window != window) return 0;
  Ref repeat = attr(stream, n.repeat);
  if (!repeat) return -1;
  Ref gap = attr(stream, n.gap);
  if (!gap) return -1;
  if (!is_none(repeat.get()) || !is_none(gap.get())) return 0;
  Ref size;
  for (int k = 0; k < 5; ++k) {
    const Mirror& m = d.mirrors[k];
    if (!(k == 4 ? m.int64 : m.float64)) return 0;
    Ref column_size = slots.get(lane.columns[k], ColumnSlots::kSize, n.size);
    if (!column_size) return -1;
    const Py_ssize_t v = PyLong_AsSsize_t(column_size.get());
    if (v == -1 && PyErr_Occurred()) return -1;
    // Every column as long as the core, with room for the bar.
    if (v != static_cast<Py_ssize_t>(lane.rows) || v >= m.length) return 0;
    if (k == 0) size = std::move(column_size);
  }
  lane.size = std::move(size);
  lane.route = kQuiet;
  return 0;
}

// A quiet stream's bar into its columns, as _advanced pushes it: -1 (with
// an exception, nothing written) or 0.
int write_lane(Lane& lane, const StreamNames& n, const ColumnSlots& slots, PyObject* zero) noexcept {
  PyObject* stream = lane.stream.get();
  Ref pending = attr(stream, n.range_pending);
  Ref full_call = pending ? attr(stream, n.full_call) : Ref();
  Ref revised = full_call ? attr(stream, n.revised) : Ref();
  if (!revised) return -1;
  Ref one = Ref::steal(PyLong_FromLong(1));
  Ref next = one ? Ref::steal(PyNumber_Add(pending.get(), one.get())) : Ref();
  Ref size = next ? Ref::steal(PyLong_FromSize_t(lane.rows + 1)) : Ref();
  if (!size) return -1;
  // Nothing below fails: the values are made, the attributes are there.
  CoreData& d = *lane.d;
  const std::size_t i = lane.rows;
  reinterpret_cast<double*>(d.mirrors[0].data)[i] = std::numeric_limits<double>::quiet_NaN();
  for (int k = 1; k < 4; ++k) reinterpret_cast<double*>(d.mirrors[k].data)[i] = lane.bar[k - 1];
  reinterpret_cast<std::int64_t*>(d.mirrors[4].data)[i] = lane.stamp;
  for (PyObject* column : lane.columns) slots.set_size(column, n.size, size.get());
  if (PyObject_SetAttr(stream, n.range_pending, next.get()) < 0) PyErr_Clear();
  if (PyObject_SetAttr(stream, n.full_call, Py_None) < 0) PyErr_Clear();
  if (PyObject_SetAttr(stream, n.revised, zero) < 0) PyErr_Clear();
  lane.pending = std::move(pending);
  lane.full_call = std::move(full_call);
  lane.revised = std::move(revised);
  return 0;
}

// The stream's side as read_lane found it (the values past the columns'
// size are left, as a stream's own rollback leaves them).
void unwrite_lane(Lane& lane, const StreamNames& n) noexcept {
  if (!lane.pending) return;
  for (PyObject* column : lane.columns)
    if (PyObject_SetAttr(column, n.size, lane.size.get()) < 0) PyErr_Clear();
  PyObject* stream = lane.stream.get();
  if (PyObject_SetAttr(stream, n.range_pending, lane.pending.get()) < 0) PyErr_Clear();
  if (PyObject_SetAttr(stream, n.full_call, lane.full_call.get()) < 0) PyErr_Clear();
  if (PyObject_SetAttr(stream, n.revised, lane.revised.get()) < 0) PyErr_Clear();
  lane.pending.reset();
}

// One core's bar under its savepoint: no Python object touched.
void step_lane(Lane& lane) noexcept {
  CoreData& d = *lane.d;
  try {
    d.begin();
    d.append(lane.bar[0], lane.bar[1], lane.bar[2]);
    d.advance(lane.rows);
  } catch (const std::bad_alloc&) {
    lane.failed = true;
    return;
  }
  lane.values[0] = d.strength[lane.rows];
  lane.values[1] = d.signal[lane.rows];
  if (!d.revised.empty() || !d.in_domain()) lane.route = kLooked;
}

// Every lane given back, the last first: the streams' side, then the cores
// (a core not stepped has no savepoint, and its rollback does nothing).
void roll_back_lanes(std::vector<Lane>& lanes, const StreamNames& n) noexcept {
  for (auto it = lanes.rbegin(); it != lanes.rend(); ++it) {
    unwrite_lane(*it, n);
    if (it->d) it->d->rollback();
  }
}

struct AdvanceObject {
  PyObject_HEAD
  std::vector<Lane>* lanes;
  bool done;
};

PyTypeObject* advance_type = nullptr;

void advance_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  auto* a = reinterpret_cast<AdvanceObject*>(self);
  // Neither committed nor rolled back (the caller failed in between): the
  // streams are given back.
  if (!a->done) {
    const StreamNames* n = stream_names();
    if (n) roll_back_lanes(*a->lanes, *n);
  }
  delete a->lanes;
  PyObject_Free(self);
  Py_DECREF(type);
}

// commit(): every core's savepoint dropped.
PyObject* advance_commit(PyObject* self, PyObject*) noexcept {
  auto* a = reinterpret_cast<AdvanceObject*>(self);
  if (a->done) {
    PyErr_SetString(PyExc_RuntimeError, "the advance is already committed or rolled back");
    return nullptr;
  }
  std::vector<Lane>& lanes = *a->lanes;
  a->done = true;
  // Each savepoint dropped and the lane's references let go, the cores and
  // objects of the lanes ahead fetched meanwhile.
  const std::size_t count = lanes.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) {
      const CoreData* d = lanes[i + kAhead].d;
      __builtin_prefetch(&d->saved);
    }
    if (i + kAhead / 2 < count) {
      const Lane& ahead = lanes[i + kAhead / 2];
      __builtin_prefetch(ahead.d->saved);
      for (const Ref* r : {&ahead.stream, &ahead.core, &ahead.all, &ahead.size, &ahead.pending})
        if (*r) __builtin_prefetch(r->get());
    }
    Lane& lane = lanes[i];
    lane.d->end();
    for (Ref* r : {&lane.stream, &lane.core, &lane.all, &lane.size, &lane.pending, &lane.full_call, &lane.revised})
      r->reset();
  }
  Py_RETURN_NONE;
}

// rollback(): every stream and core as the pass found them.
PyObject* advance_rollback(PyObject* self, PyObject*) noexcept {
  auto* a = reinterpret_cast<AdvanceObject*>(self);
  if (!a->done) {
    const StreamNames* n = stream_names();
    if (!n) return nullptr;
    roll_back_lanes(*a->lanes, *n);
  }
  a->done = true;
  Py_RETURN_NONE;
}

PyMethodDef advance_methods[] = {
    {"commit", advance_commit, METH_NOARGS, "commit(): every core's savepoint dropped"},
    {"rollback", advance_rollback, METH_NOARGS,
     "rollback(): every stream's columns and core as the pass found them"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot advance_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(advance_dealloc)},
    {Py_tp_methods, advance_methods},
    {Py_tp_doc, const_cast<char*>("A universe's advance between its native pass and its commit")},
    {0, nullptr},
};

PyType_Spec advance_spec = {
    "tavrin_strength._internals.StreamsAdvance",
    sizeof(AdvanceObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    advance_slots,
};

struct HeldView {
  Py_buffer view{};
  bool held = false;
  HeldView() noexcept = default;
  HeldView(const HeldView&) = delete;
  HeldView& operator=(const HeldView&) = delete;
  ~HeldView() {
    if (held) PyBuffer_Release(&view);
  }
  bool take(PyObject* obj, const char* name, char kind) noexcept {
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) return false;
    held = true;
    const char* f = native_format(view);
    const bool fits = kind == 'q' ? is_int64(view)
                                  : view.itemsize == 1 && (std::strcmp(f, "B") == 0 || std::strcmp(f, "?") == 0);
    if (view.ndim != 1 || !PyBuffer_IsContiguous(&view, 'C') || !fits) {
      PyErr_Format(PyExc_TypeError, "%s must be a one-dimensional %s array", name,
                   kind == 'q' ? "int64" : "bool");
      return false;
    }
    return true;
  }
  std::size_t size() const noexcept { return static_cast<std::size_t>(view.shape[0]); }
};

// advance_streams(streams, high, low, close, stamps, dated, quiet, window,
// range_index, guard) -> (advance, strength, signal, routes, rows) or None.
PyObject* advance_streams(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs != 10) {
    PyErr_Format(PyExc_TypeError, "advance_streams() takes 10 arguments (%zd given)", nargs);
    return nullptr;
  }
  const StreamNames* names = stream_names();
  if (!names) return nullptr;
  const StreamNames& n = *names;
  if (!PyList_CheckExact(args[0])) {
    PyErr_SetString(PyExc_TypeError, "advance_streams: streams must be a list");
    return nullptr;
  }
  Column high, low, close;
  HeldView stamps, dated;
  if (!high.acquire(args[1], "high") || !low.acquire(args[2], "low") || !close.acquire(args[3], "close") ||
      !stamps.take(args[4], "stamps", 'q') || !dated.take(args[5], "dated", 'B'))
    return nullptr;
  const std::size_t quiet = PyLong_AsSize_t(args[6]);
  if (quiet == static_cast<std::size_t>(-1) && PyErr_Occurred()) return nullptr;
  const std::size_t window = PyLong_AsSize_t(args[7]);
  if (window == static_cast<std::size_t>(-1) && PyErr_Occurred()) return nullptr;
  PyObject* range_index = args[8];
  PyObject* guard = args[9];
  // The list as it is now: reading the streams runs no code of the
  // caller's but isinstance, truth tests and the guard, before any write.
  Ref list = Ref::borrow(args[0]);
  const auto count = static_cast<std::size_t>(PyList_GET_SIZE(list.get()));
  if (high.size() != count || low.size() != count || close.size() != count || stamps.size() != count ||
      dated.size() != count) {
    PyErr_SetString(PyExc_ValueError, "advance_streams: one bar a stream");
    return nullptr;
  }
  const auto* when = static_cast<const std::int64_t*>(stamps.view.buf);
  const auto* has_date = static_cast<const unsigned char*>(dated.view.buf);
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return nullptr;

  std::unique_ptr<std::vector<Lane>> held;
  try {
    held = std::make_unique<std::vector<Lane>>();
    held->reserve(count);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  std::vector<Lane>& lanes = *held;
  auto fail = [&]() noexcept -> PyObject* {
    roll_back_lanes(lanes, n);
    return nullptr;
  };
  // The streams lie apart in memory, and each is a chain of objects: their
  // first attributes are gathered for all, then the rest read, with the
  // objects a few lanes ahead fetched while one is read.
  for (std::size_t k = 0; k < count; ++k) {
    if (static_cast<std::size_t>(PyList_GET_SIZE(list.get())) != count) {
      PyErr_SetString(PyExc_RuntimeError, "streams changed size during the call");
      return fail();
    }
    if (k + kAhead < count) prefetch_object(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(k + kAhead)), 384);
    Lane& lane = lanes.emplace_back();  // room reserved: no throw
    lane.position = k;
    lane.stream = Ref::borrow(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(k)));
    if (!gather(lane, n)) return fail();
  }
  ColumnSlots slots;
  if (count) slots.find(lanes[0], n);
  bool asked = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) {
      const Lane& ahead = lanes[i + kAhead];
      if (ahead.core) {
        prefetch_object(ahead.core.get());
        prefetch_object(ahead.index.get());
        prefetch_object(ahead.all.get());
      }
    }
    if (i + kAhead / 2 < count) {
      const Lane& ahead = lanes[i + kAhead / 2];
      if (ahead.core && Py_TYPE(ahead.core.get()) == core_type) {
        const CoreData& d = data_of(ahead.core.get());
        __builtin_prefetch(&d);
        __builtin_prefetch(&d.mirrors[0]);
        __builtin_prefetch(&d.mirrors[4]);
      }
      PyObject* all = ahead.all.get();
      if (all && PyTuple_CheckExact(all) && PyTuple_GET_SIZE(all) == 5)
        for (int k = 0; k < 5; ++k) __builtin_prefetch(PyTuple_GET_ITEM(all, k));
    }
    if (i + 2 < count) prefetch_columns(lanes[i + 2], slots);
    Lane& lane = lanes[i];
    const std::size_t k = lane.position;
    const double bar[3] = {high.data()[k], low.data()[k], close.data()[k]};
    const int read = read_lane(lane, n, slots, bar, when[k], has_date[k] != 0, quiet, window, range_index);
    if (read < 0) return fail();
    if (read > 0) {
      roll_back_lanes(lanes, n);
      Py_RETURN_NONE;
    }
    if (lane.route == kGeneral) continue;
    if (!asked) {
      // Whether the kernels stand in for the libraries in this process
      // state, asked of the first stream carried on as its push asks it.
      asked = true;
      Ref answer = Ref::steal(PyObject_CallOneArg(guard, lane.stream.get()));
      const int served = answer ? PyObject_IsTrue(answer.get()) : -1;
      if (served < 0) return fail();
      if (!served) {
        for (Lane& rest : lanes) rest.route = kGeneral;
        break;
      }
    }
    lane.from_index.reset();
    lane.index.reset();
    if (lane.route != kQuiet) {
      // The stream's own code pushes this bar, and may move its columns to
      // larger arrays: the core holds none of them meanwhile.
      for (Mirror& m : lane.d->mirrors) m.clear();
    }
    if (lane.route == kQuiet && write_lane(lane, n, slots, zero.get()) < 0) return fail();
  }
  // Only the lanes carried on stay.
  lanes.erase(std::remove_if(lanes.begin(), lanes.end(), [](const Lane& l) { return l.route == kGeneral; }),
              lanes.end());
  constexpr std::size_t kRun = 64;
  auto step = [&](std::size_t piece) noexcept {
    const std::size_t stop = std::min(lanes.size(), (piece + 1) * kRun);
    for (std::size_t i = piece * kRun; i < stop; ++i) step_lane(lanes[i]);
  };
  if (pool::run((lanes.size() + kRun - 1) / kRun, step) < 0) return fail();
  for (Lane& lane : lanes) {
    if (lane.failed) {
      PyErr_NoMemory();
      return fail();
    }
    if (lane.route == kLooked && lane.pending) {
      // A quiet bar that revised rows or left the domain: _advanced looks
      // at it again, from the stream's side as it was.
      unwrite_lane(lane, n);
    }
  }
  Ref strength = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * sizeof(double))));
  Ref signal = strength ? Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * sizeof(double)))) : Ref();
  Ref routes = signal ? Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count))) : Ref();
  Ref rows = routes ? Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * sizeof(std::int64_t)))) : Ref();
  if (!rows) return fail();
  auto* s = reinterpret_cast<double*>(PyBytes_AS_STRING(strength.get()));
  auto* g = reinterpret_cast<double*>(PyBytes_AS_STRING(signal.get()));
  auto* r = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(routes.get()));
  auto* old = reinterpret_cast<std::int64_t*>(PyBytes_AS_STRING(rows.get()));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::fill(s, s + count, nan);
  std::fill(g, g + count, nan);
  std::fill(r, r + count, static_cast<std::uint8_t>(kGeneral));
  std::fill(old, old + count, std::int64_t{-1});
  for (const Lane& lane : lanes) {
    s[lane.position] = lane.values[0];
    g[lane.position] = lane.values[1];
    r[lane.position] = lane.route;
    old[lane.position] = static_cast<std::int64_t>(lane.rows);
  }
  auto* advance = PyObject_New(AdvanceObject, advance_type);
  if (!advance) return fail();
  advance->lanes = held.release();
  advance->done = false;
  Ref pending = Ref::steal(reinterpret_cast<PyObject*>(advance));
  return PyTuple_Pack(5, pending.get(), strength.get(), signal.get(), routes.get(), rows.get());
}

PyMethodDef advance_functions[] = {
    {"advance_streams", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(advance_streams)),
     METH_FASTCALL,
     "advance_streams(streams, high, low, close, stamps, dated, quiet, window, range_index, guard)\n"
     "-> (advance, strength, signal, routes, rows) | None: one bar for each StrengthStream of a\n"
     "universe, carried on natively where push would carry it on: route 1 done (the bar in the\n"
     "stream's columns), 2 and 3 left to the stream's _advanced (3: look again), 0 to the\n"
     "general path. None when the pass cannot tell a stream's route. advance.commit() or\n"
     "advance.rollback() ends it."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_stream_core(PyObject* module) noexcept {
  PyObject* type = PyType_FromModuleAndSpec(module, &core_spec, nullptr);
  if (!type) return -1;
  core_type = reinterpret_cast<PyTypeObject*>(type);
  if (PyModule_AddObjectRef(module, "StreamCore", type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  Py_DECREF(type);
  PyObject* pending = PyType_FromModuleAndSpec(module, &advance_spec, nullptr);
  if (!pending) return -1;
  advance_type = reinterpret_cast<PyTypeObject*>(pending);
  const int added = PyModule_AddObjectRef(module, "StreamsAdvance", pending);
  Py_DECREF(pending);
  if (added < 0) return -1;
  return PyModule_AddFunctions(module, advance_functions);
}

// advance_many(cores, high, low, close) -> (strength bytes, signal bytes,
// positions): one new bar for each core, the outputs of each new bar, and the
// positions of the cores whose call revised earlier rows or whose table left
// the kernels' domain (the caller looks at those again).
PyObject* advance_many(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs != 4) {
    PyErr_Format(PyExc_TypeError, "advance_many() takes 4 arguments (%zd given)", nargs);
    return nullptr;
  }
  PyObject* cores = args[0];
  if (!PyList_CheckExact(cores)) {
    PyErr_SetString(PyExc_TypeError, "advance_many: cores must be a list");
    return nullptr;
  }
  Column high, low, close;
  if (!high.acquire(args[1], "high") || !low.acquire(args[2], "low") ||
      !close.acquire(args[3], "close"))
    return nullptr;
  const auto count = static_cast<std::size_t>(PyList_GET_SIZE(cores));
  if (high.size() != count || low.size() != count || close.size() != count) {
    PyErr_SetString(PyExc_ValueError, "advance_many: one bar a core");
    return nullptr;
  }
  for (std::size_t k = 0; k < count; ++k)
    if (Py_TYPE(PyList_GET_ITEM(cores, static_cast<Py_ssize_t>(k))) != core_type) {
      PyErr_SetString(PyExc_TypeError, "advance_many: cores must be StreamCore objects");
      return nullptr;
    }
  Ref strength = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * sizeof(double))));
  Ref signal = strength ? Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * sizeof(double)))) : Ref();
  Ref special = signal ? Ref::steal(PyList_New(0)) : Ref();
  if (!special) return nullptr;
  auto* s = reinterpret_cast<double*>(PyBytes_AS_STRING(strength.get()));
  auto* g = reinterpret_cast<double*>(PyBytes_AS_STRING(signal.get()));
  for (std::size_t k = 0; k < count; ++k) {
    CoreData& d = data_of(PyList_GET_ITEM(cores, static_cast<Py_ssize_t>(k)));
    const std::size_t old_rows = d.rows();
    try {
      d.append(high.data()[k], low.data()[k], close.data()[k]);
      d.advance(old_rows);
    } catch (const std::bad_alloc&) {
      // The cores before this one keep their bar: the caller gives each
      // its bar back when the call fails (rollback() under a savepoint).
      if (!d.saved) d.truncate(old_rows);
      return PyErr_NoMemory();
    }
    s[k] = d.strength[old_rows];
    g[k] = d.signal[old_rows];
    if (!d.revised.empty() || !d.in_domain()) {
      Ref position = Ref::steal(PyLong_FromSize_t(k));
      if (!position || PyList_Append(special.get(), position.get()) < 0) return nullptr;
    }
  }
  return PyTuple_Pack(3, strength.get(), signal.get(), special.get());
}

}  // namespace tavrin::internals
