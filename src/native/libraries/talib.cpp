// The TA-Lib path: what pandas_ta's atr imports, whether the talib it finds
// is TA-Lib's own wrapper, the probe that holds that ATR to the kernel's bits,
// and the ATR a Supertrend statement may take its values from.
#include "libraries/held.hpp"

#include "kernels/talib_atr.hpp"

#include <cmath>
#include <utility>

namespace tavrin::libraries {

namespace detail {

// What atr's `from talib import ATR` runs: the __import__ of its builtins,
// called with its globals, no locals, the fromlist ("ATR",) and level 0.
void capture_talib_import() noexcept {
  PyObject* globals = globals_of("pandas_ta.overlap.supertrend");
  PyObject* atr = nullptr;
  if (globals && PyDict_GetItemStringRef(globals, "atr", &atr) < 0) clear_error();
  Ref atr_owned = Ref::steal(atr);
  if (!atr || !PyFunction_Check(atr)) return void(g.lost |= bit(Path::talib));
  auto* fn = reinterpret_cast<PyFunctionObject*>(atr);
  PyObject* import_func = nullptr;
  if (!PyDict_Check(fn->func_builtins) ||
      PyDict_GetItemStringRef(fn->func_builtins, "__import__", &import_func) <= 0) {
    clear_error();
    return void(g.lost |= bit(Path::talib));
  }
  Ref import_owned = Ref::steal(import_func);
  // The interpreter's own __import__, not a wrapper installed at this moment.
  if (!PyCFunction_Check(import_func) ||
      std::strcmp(reinterpret_cast<PyCFunctionObject*>(import_func)->m_ml->ml_name, "__import__") != 0)
    return void(g.lost |= bit(Path::talib));
  Ref name = Ref::steal(PyUnicode_InternFromString("talib"));
  Ref attribute = Ref::steal(PyUnicode_InternFromString("ATR"));
  Ref fromlist = attribute ? Ref::steal(PyTuple_Pack(1, attribute.get())) : Ref();
  Ref level = Ref::steal(PyLong_FromLong(0));
  if (!name || !fromlist || !level) {
    clear_error();
    return void(g.lost |= bit(Path::talib));
  }
  g.import_args[0] = name.release();
  g.import_args[1] = Py_NewRef(fn->func_globals);
  g.import_args[2] = Py_None;
  g.import_args[3] = fromlist.release();
  g.import_args[4] = level.release();
  g.ta_atr = atr_owned.release();
  g.import_func = import_owned.release();
}

namespace {

// Whether `atr` is the function talib's import made: the inner function of
// talib's own _wrapper, closed over the extension's ATR. Whatever else stands
// at talib.ATR (a test's or a user's patch) is not taken for the original.
bool is_talib_wrapper(PyObject* talib, PyObject* atr) noexcept {
  if (!atr || !PyFunction_Check(atr)) return false;
  PyObject* wrapper_maker = nullptr;
  if (PyDict_GetItemStringRef(PyModule_GetDict(talib), "_wrapper", &wrapper_maker) < 0) clear_error();
  Ref maker_owned = Ref::steal(wrapper_maker);
  if (!wrapper_maker || !PyFunction_Check(wrapper_maker)) return false;
  PyObject* consts = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(wrapper_maker))->co_consts;
  PyObject* code = PyFunction_GET_CODE(atr);
  bool made_there = false;
  for (Py_ssize_t i = 0; consts && i < PyTuple_GET_SIZE(consts); ++i)
    made_there |= PyTuple_GET_ITEM(consts, i) == code;
  PyObject* closure = PyFunction_GET_CLOSURE(atr);
  if (!made_there || !closure || PyTuple_GET_SIZE(closure) != 1) return false;
  PyObject* wrapped = PyCell_GET(PyTuple_GET_ITEM(closure, 0));
  if (!wrapped) return false;
  const char* type_name = Py_TYPE(wrapped)->tp_name;
  const char* suffix = "cython_function_or_method";
  std::size_t n = std::strlen(type_name), k = std::strlen(suffix);
  if (n < k || std::strcmp(type_name + n - k, suffix) != 0) return false;
  Ref module = lookup(wrapped, {"__module__"}), name = lookup(wrapped, {"__name__"});
  return module && name && PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "talib._ta_lib") == 0 &&
         PyUnicode_CompareWithASCIIString(name.get(), "ATR") == 0;
}

// The probe: TA-Lib's ATR and the kernel on tables that tell apart every
// way an ATR could plausibly differ from the one the walk was proven on. Each
// table has 64 bars of a bounded random walk (fixed seed), ranges of 0.5 to
// 2.5 units and gaps between bars wide enough for each of the three terms of
// the true range to win; the first three rows lack one price each (High,
// Low, Close: the ATR starts at row 3), rows 9 and 24 have High == Low, row
// 30 High below Low, row 40 no Close (the next range stands alone) and row 56
// no Low (the values after it are missing). It runs at the two lengths the
// module calls, where the first value (rows 13 and 17) and its window show,
// and on three scales: prices near 100; near 1e308 with ranges near 1e307,
// where an ATR that multiplies by length - 1 first overflows; and subnormal,
// where every rounding of the smoothing shows.
constexpr std::size_t kProbeRows = 64;
constexpr long kProbeLengths[] = {14, 10};
struct ProbeScale {
  double base, unit;
};
constexpr ProbeScale kProbeScales[] = {{100.0, 1.0}, {0.9e308, 1e307}, {1e-318, 1e-320}};

struct ProbeBars {
  double high[kProbeRows], low[kProbeRows], close[kProbeRows];
};

ProbeBars probe_bars(const ProbeScale& scale) noexcept {
  std::uint64_t seed = 0x9E3779B97F4A7C15u;
  auto uniform = [&seed] {  // xorshift64*, in [0, 1)
    seed ^= seed >> 12;
    seed ^= seed << 25;
    seed ^= seed >> 27;
    return static_cast<double>((seed * 0x2545F4914F6CDD1Du) >> 11) * 0x1.0p-53;
  };
  ProbeBars b;
  double walk = 0.0;
  for (std::size_t i = 0; i < kProbeRows; ++i) {
    walk += 3.0 * (uniform() - 0.5);
    if (std::fabs(walk) > 5.0) walk = std::copysign(10.0, walk) - walk;
    const double range = 0.5 + 2.0 * uniform(), above = uniform();
    const double close = scale.base + scale.unit * walk;
    b.close[i] = close;
    b.high[i] = close + scale.unit * range * above;
    b.low[i] = close - scale.unit * range * (1.0 - above);
  }
  const double missing = std::nan("");
  b.high[0] = missing;
  b.low[1] = missing;
  b.close[2] = missing;
  b.high[9] = b.low[9] = b.close[9];
  b.high[24] = b.low[24] = b.close[24];
  std::swap(b.high[30], b.low[30]);
  b.close[40] = missing;
  b.low[56] = missing;
  return b;
}

enum class Probe : std::uint8_t { agrees, differs, undecided, failed };

// A float64 Series of `n` values, as pandas_ta hands prices on.
Ref probe_series(const double* values, std::size_t n) noexcept {
  Ref size = Ref::steal(PyLong_FromSize_t(n));
  Ref array = size ? Ref::steal(PyObject_CallOneArg(g.types.np_empty, size.get())) : Ref();
  Py_buffer view;
  if (!array || PyObject_GetBuffer(array.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0)
    return {};
  bool fits = view.len == static_cast<Py_ssize_t>(n * sizeof(double));
  if (fits) std::memcpy(view.buf, values, n * sizeof(double));
  PyBuffer_Release(&view);
  if (!fits) return {};
  return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(g.types.series), array.get()));
}

// Whether `got` is what the wrapper answers for float64 Series: a Series on
// the first input's own index, its values float64 with exactly the bits of
// `want`.
bool same_series(PyObject* got, PyObject* index, const double* want, std::size_t n) noexcept {
  if (Py_TYPE(got) != g.types.series) return false;
  Ref got_index = lookup(got, {"index"});
  if (got_index.get() != index) return false;
  Ref values = Ref::steal(PyObject_CallMethod(got, "to_numpy", nullptr));
  Py_buffer view;
  if (!values || PyObject_GetBuffer(values.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
    return clear_error(), false;
  bool same = view.format && std::strcmp(view.format, "d") == 0 && view.itemsize == sizeof(double) &&
              view.len == static_cast<Py_ssize_t>(n * sizeof(double)) &&
              std::memcmp(view.buf, want, n * sizeof(double)) == 0;
  PyBuffer_Release(&view);
  return same;
}

// One call of `atr` as pandas_ta makes it, against the kernel.
Probe probe_once(PyObject* atr, const ProbeBars& b, long length, long unstable) noexcept {
  Ref high = probe_series(b.high, kProbeRows), low = probe_series(b.low, kProbeRows),
      close = probe_series(b.close, kProbeRows), period = Ref::steal(PyLong_FromLong(length));
  if (!high || !low || !close || !period) return clear_error(), Probe::undecided;
  PyObject* args[] = {high.get(), low.get(), close.get(), period.get()};
  Ref got = Ref::steal(PyObject_Vectorcall(atr, args, 4, nullptr));
  if (!got) {
    // A failure tells nothing of the values (TA-Lib shut down, say): asked
    // again at the next call. What is not an Exception is the caller's.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return Probe::failed;
    clear_error();
    return Probe::undecided;
  }
  Ref index = lookup(high.get(), {"index"});
  double want[kProbeRows];
  kernels::talib_atr(b.high, b.low, b.close, kProbeRows, length, unstable, want);
  const bool same = index && same_series(got.get(), index.get(), want, kProbeRows);
  if (PyErr_Occurred()) clear_error();
  return same ? Probe::agrees : Probe::differs;
}

// TA-Lib's unstable period for the ATR, as its own getter reads it, or -1.
long atr_unstable_period(PyObject* talib) noexcept {
  Ref getter = lookup(talib, {"get_unstable_period"});
  Ref name = Ref::steal(PyUnicode_FromString("ATR"));
  Ref got = getter && name ? Ref::steal(PyObject_CallOneArg(getter.get(), name.get())) : Ref();
  long period = got && PyLong_CheckExact(got.get()) ? PyLong_AsLong(got.get()) : -1;
  if (PyErr_Occurred()) clear_error(), period = -1;
  return period;
}

Probe probe(PyObject* atr, long unstable) noexcept {
  if (!g.types.series || !g.types.np_empty) return Probe::undecided;
  for (const ProbeScale& scale : kProbeScales) {
    const ProbeBars bars = probe_bars(scale);
    for (long length : kProbeLengths)
      if (Probe p = probe_once(atr, bars, length, unstable); p != Probe::agrees) return p;
  }
  return Probe::agrees;
}

// TA-Lib as pandas_ta's atr finds it: its ATR the wrapper talib puts around
// its extension's function, and that ATR the one the walk was proven on,
// shown on this machine by the probe (the release's version is not read: a
// release is trusted for what its ATR computes). A talib whose ATR is not
// that wrapper at the moment, or whose probe could not be run (an ATR that
// fails, an unstable period changed meanwhile), is not captured: the call
// leaves the line to pandas_ta, and the next one looks again. One whose ATR
// gives other bits is captured as lost: the library runs from then on.
// False, with the exception set, only for an exception that is not an
// Exception raised inside TA-Lib's ATR.
bool capture_talib(PyObject* talib) noexcept {
  if (g.talib || g.probing) return true;
  Ref atr = lookup(talib, {"ATR"});
  if (!is_talib_wrapper(talib, atr.get())) return true;
  const long unstable = atr_unstable_period(talib);
  if (unstable < 0) return true;
  g.probing = true;
  const Probe verdict = probe(atr.get(), unstable);
  g.probing = false;
  if (verdict == Probe::failed) return false;
  // Another thread may have captured it while the probe ran Python code.
  if (verdict == Probe::undecided || g.talib || atr_unstable_period(talib) != unstable) return true;
  g.talib = Py_NewRef(talib);
  g.pending &= ~bit(Path::talib);
  g.dirty = true;
  if (verdict != Probe::agrees) {
    g.lost |= bit(Path::talib);
    return true;
  }
  PyObject* closure = PyFunction_GET_CLOSURE(atr.get());
  Py_ssize_t cells = closure ? PyTuple_GET_SIZE(closure) : 0;
  Ref contents = Ref::steal(PyTuple_New(cells));
  for (Py_ssize_t i = 0; contents && i < cells; ++i) {
    PyObject* value = PyCell_Get(PyTuple_GET_ITEM(closure, i));
    if (!value) contents = Ref();
    else PyTuple_SET_ITEM(contents.get(), i, value);
  }
  if (!contents) {
    clear_error();
    g.lost |= bit(Path::talib);
    return true;
  }
  g.talib_atr_cells = contents.release();
  g.talib_atr = atr.release();
  hold_function(g.talib_atr, bit(Path::talib));
  capture_entries();
  index_functions();
  return true;
}

bool closure_holds(PyObject* f, PyObject* contents) noexcept {
  PyObject* closure = PyFunction_GET_CLOSURE(f);
  Py_ssize_t cells = closure ? PyTuple_GET_SIZE(closure) : 0;
  if (cells != PyTuple_GET_SIZE(contents)) return false;
  for (Py_ssize_t i = 0; i < cells; ++i)
    if (PyCell_GET(PyTuple_GET_ITEM(closure, i)) != PyTuple_GET_ITEM(contents, i)) return false;
  return true;
}

}  // namespace

}  // namespace detail

using namespace detail;

int probe_talib_atr(PyObject* atr, long unstable) noexcept {
  switch (probe(atr, unstable)) {
    case Probe::agrees: return 1;
    case Probe::differs: return 0;
    case Probe::undecided: return -1;
    case Probe::failed: break;
  }
  return -2;
}

bool talib_atr(Ref& atr) noexcept {
  atr = Ref();
  auto* fn = reinterpret_cast<PyFunctionObject*>(g.ta_atr);
  if (!fn) return true;
  // IMPORT_NAME calls the __import__ of the frame's builtins: one that is not
  // the one held at load may do anything, so the library calls it.
  PyObject* import_func = nullptr;
  if (PyDict_GetItemStringRef(fn->func_builtins, "__import__", &import_func) < 0) clear_error();
  Ref import_owned = Ref::steal(import_func);
  if (import_func == nullptr || import_func != g.import_func) return true;
  Ref talib = Ref::steal(PyObject_Vectorcall(import_func, g.import_args, 5, nullptr));
  if (!talib) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    clear_error();
    return true;
  }
  if (!PyModule_CheckExact(talib.get())) return true;
  if (!capture_talib(talib.get())) return false;
  if (talib.get() != g.talib || !g.talib_atr) return true;
  // IMPORT_FROM: the attribute, which an exact module finds in its dict.
  PyObject* found = nullptr;
  if (PyDict_GetItemStringRef(PyModule_GetDict(talib.get()), "ATR", &found) < 0) clear_error();
  Ref found_owned = Ref::steal(found);
  if (found != g.talib_atr || !closure_holds(found, g.talib_atr_cells) ||
      !kernel_state(Path::talib))
    return true;
  atr = std::move(found_owned);
  return true;
}

}  // namespace tavrin::libraries
