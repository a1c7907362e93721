#include "module/stream_core.hpp"

#include "module/float_columns.hpp"
#include "scoring/strength_state.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <memory>
#include <optional>
#include <vector>

namespace tavrin::internals {

namespace {

using scoring::Bars;
using scoring::StrengthState;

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
  Bars bars() noexcept {
    return {high.data(), low.data(), close.data(), strength.data(), signal.data()};
  }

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
    for (std::size_t i = 0; i < rows; ++i)
      if (std::bit_cast<std::uint64_t>(was_strength[i]) != std::bit_cast<std::uint64_t>(strength[i]) ||
          std::bit_cast<std::uint64_t>(was_signal[i]) != std::bit_cast<std::uint64_t>(signal[i]))
        revised.push_back(i);
  }

  void append(double h, double l, double c) {
    high.push_back(h);
    low.push_back(l);
    close.push_back(c);
    strength.push_back(0.0);
    signal.push_back(0.0);
    count(h, l, true);
  }

  // Drops rows past `n` (a call that failed gives its rows back).
  void truncate(std::size_t n) noexcept {
    for (std::size_t i = n; i < rows(); ++i) count(high[i], low[i], false);
    for (auto* v : {&high, &low, &close, &strength, &signal}) v->resize(n);
    forget_state();
  }

  // The libraries compute this table quietly with the kernels' bits, as far
  // as the Supertrend's domain goes (the rest is the caller's to ask). Only
  // meaningful right after an advance.
  bool in_domain() const noexcept {
    bool lines[2];
    scoring::supertrend_lines(rows(), lines);
    if (!lines[1]) return true;  // pandas_ta returns None before it adds anything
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

CoreData& data_of(PyObject* self) noexcept { return *reinterpret_cast<CoreObject*>(self)->d; }

PyObject* revised_list(const CoreData& d) noexcept {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(d.revised.size())));
  if (!list) return nullptr;
  for (std::size_t k = 0; k < d.revised.size(); ++k) {
    PyObject* row = PyLong_FromSize_t(d.revised[k]);
    if (!row) return nullptr;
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
  if (window < 1) {
    PyErr_Format(PyExc_ValueError, "signal_window must be at least 1, got %lld", window);
    return nullptr;
  }
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  auto* d = new (std::nothrow) CoreData(static_cast<std::size_t>(window));
  if (!d) return PyErr_NoMemory();
  reinterpret_cast<CoreObject*>(self.get())->d = d;
  return self.release();
}

void core_dealloc(PyObject* self) noexcept {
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
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "%s() takes 3 arguments (high, low, close), %zd given", name, nargs);
    return false;
  }
  for (int k = 0; k < 3; ++k) {
    v[k] = PyFloat_AsDouble(args[k]);
    if (v[k] == -1.0 && PyErr_Occurred()) return false;
  }
  return true;
}

PyObject* last_outputs(const CoreData& d) noexcept {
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
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data() + start),
                                   (stop - start) * static_cast<Py_ssize_t>(sizeof(double)));
}

// outputs(start, stop) -> (strength, signal) of rows [start, stop), as bytes.
PyObject* core_outputs(PyObject* self, PyObject* args) noexcept {
  Py_ssize_t start, stop;
  if (!PyArg_ParseTuple(args, "nn:outputs", &start, &stop)) return nullptr;
  CoreData& d = data_of(self);
  const auto n = static_cast<Py_ssize_t>(d.rows());
  if (start < 0 || stop < start || stop > n) {
    PyErr_SetString(PyExc_IndexError, "outputs: rows out of range");
    return nullptr;
  }
  Ref s = Ref::steal(as_bytes(d.strength, start, stop));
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

PyObject* core_revised(PyObject* self, void*) noexcept { return revised_list(data_of(self)); }

PyObject* core_nbytes(PyObject* self, void*) noexcept {
  return PyLong_FromSize_t(data_of(self).nbytes());
}

PyObject* core_window(PyObject* self, void*) noexcept {
  return PyLong_FromSize_t(data_of(self).window);
}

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

PyType_Spec core_spec = {
    "tavrin_strength._internals.StreamCore",
    sizeof(CoreObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    core_slots,
};

}  // namespace

int add_stream_core(PyObject* module) noexcept {
  PyObject* type = PyType_FromModuleAndSpec(module, &core_spec, nullptr);
  if (!type) return -1;
  core_type = reinterpret_cast<PyTypeObject*>(type);
  return PyModule_AddObjectRef(module, "StreamCore", type) < 0 ? (Py_DECREF(type), -1)
                                                                : (Py_DECREF(type), 0);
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
