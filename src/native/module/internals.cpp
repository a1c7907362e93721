// tavrin_strength._internals: what the package itself needs of the native
// code beyond _compute_strength, kept out of that module's namespace: the
// score's components for the public layer, and the indicator kernels on
// numpy arrays for the differential tests that hold them to the libraries'
// own results. It lives in the same shared object as _tavrin_formula, whose
// loaded state compute_components uses, and is loaded from that file under
// its own name (tavrin_strength/computing/native.py).
#include "core/errors.hpp"
#include "core/ref.hpp"
#include "kernels/atr.hpp"
#include "kernels/macd.hpp"
#include "kernels/rsi.hpp"
#include "kernels/supertrend.hpp"
#include "kernels/talib_atr.hpp"
#include "libraries/libraries.hpp"
#include "core/names.hpp"
#include "core/pool.hpp"
#include "core/state.hpp"
#include "frame/frame.hpp"
#include "module/body.hpp"
#include "module/entry.hpp"
#include "module/float_columns.hpp"
#include "module/stream_core.hpp"
#include "module/universe.hpp"
#include "scoring/scoring.hpp"
#include "scoring/table_pass.hpp"

#include <xmmintrin.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <thread>
#include <vector>
#include <cstdint>
#include <cstring>

namespace tavrin::internals {

namespace {

// Per-module storage, sized by module_def and filled in module_exec. It owns its reference, which
// module_clear gives up.
struct State {
  PyObject* empty;  // numpy.empty
};

State* state_of(PyObject* module) noexcept { return static_cast<State*>(PyModule_GetState(module)); }

// The inputs of one call, all of one length.
template <std::size_t N>
struct Inputs {
  // Each column holds its buffer until the Inputs object goes out of scope, so the pointers handed
  // to a kernel stay valid for the whole call.
  Column columns[N];
  std::size_t rows = 0;

  // Takes the buffers in order and measures each later one against the rows found so far. With 5
  // highs and 4 lows it stops at k = 1 with "low has 4 rows, high has 5". Buffers already taken
  // are released by the Column destructors.
  bool acquire(PyObject* const (&objects)[N], const char* const (&names)[N]) noexcept {
    for (std::size_t k = 0; k < N; ++k) {
      if (!columns[k].acquire(objects[k], names[k])) return false;
      // The first column has nothing to agree with: `rows` is still 0 then, and without the k > 0
      // test every non-empty first column would be refused.
      if (k > 0 && columns[k].size() != rows) {
        PyErr_Format(PyExc_ValueError, "%s has %zd rows, %s has %zd", names[k],
                     static_cast<Py_ssize_t>(columns[k].size()), names[0],
                     static_cast<Py_ssize_t>(rows));
        return false;
      }
      rows = columns[k].size();
    }
    return true;
  }
  const double* operator[](std::size_t k) const noexcept { return columns[k].data(); }
};

// A new float64 array of `rows` elements from numpy.empty, and its buffer.
struct Output {
  // Declared before `column`, so the buffer is released before this reference is dropped.
  Ref array;
  Column column;

  // numpy.empty leaves the elements unset, so the array is fit to return only after a kernel has
  // written it. Going through Column::acquire also confirms that what came back is a writable,
  // contiguous float64 array.
  bool create(PyObject* module, std::size_t rows) noexcept {
    Ref size = Ref::steal(PyLong_FromSize_t(rows));
    if (!size) return false;
    array = Ref::steal(PyObject_CallOneArg(state_of(module)->empty, size.get()));
    if (!array) return false;
    return column.acquire(array.get(), "output", true);
  }
  double* data() const noexcept { return column.mutable_data(); }
};

// Returns a new reference, as a method's result must be.
PyObject* as_bool(bool value) noexcept { return Py_NewRef(value ? Py_True : Py_False); }

// --- atr ---------------------------------------------------------------------

template <class... Params>
bool parse_hlc(PyObject* args, const char* format, Inputs<3>& in, Params*... params) noexcept {
  PyObject *h, *l, *c;
  // The three arrays come first in `format`, and the codes after them must match the pointer types
  // in `params`: L needs a long long, n a Py_ssize_t, d a double. The compiler does not check
  // this, and a mismatch would write the wrong number of bytes. The array references are borrowed
  // from `args`, which lives as long as the call.
  if (!PyArg_ParseTuple(args, format, &h, &l, &c, params...)) return false;
  return in.acquire({h, l, c}, {"high", "low", "close"});
}

PyObject* py_atr(PyObject* module, PyObject* args) noexcept {
  Inputs<3> in;
  long long window;
  if (!parse_hlc(args, "OOOL:atr", in, &window)) return nullptr;
  Output out;
  if (!out.create(module, in.rows)) return nullptr;
  kernels::atr(in[0], in[1], in[2], in.rows, window, out.data());
  // Hands the array's reference to the caller. `out.column` still holds the buffer at this point
  // and releases it when the function's locals are destroyed; the array itself lives on.
  return out.array.release();
}

PyObject* py_atr_in_domain(PyObject*, PyObject* args) noexcept {
  Inputs<3> in;
  long long window;
  if (!parse_hlc(args, "OOOL:atr_in_domain", in, &window)) return nullptr;
  // Asks about the same inputs and window that py_atr takes, but creates no output array, so a
  // test can put the question before running the kernel.
  return as_bool(kernels::atr_in_domain(in[0], in[1], in[2], in.rows, window));
}

// --- rsi ---------------------------------------------------------------------

template <class... Params>
bool parse_close(PyObject* args, const char* format, Inputs<1>& in, Params*... params) noexcept {
  PyObject* close;
  // The counterpart of parse_hlc for kernels that read closes alone, with the same demand that the
  // codes after the first O fit `params`.
  if (!PyArg_ParseTuple(args, format, &close, params...)) return false;
  return in.acquire({close}, {"close"});
}

PyObject* py_rsi(PyObject* module, PyObject* args) noexcept {
  Inputs<1> in;
  long long window;
  if (!parse_close(args, "OL:rsi", in, &window)) return nullptr;
  Output out;
  if (!out.create(module, in.rows)) return nullptr;
  // A false return from this kernel is reported as a failed allocation. The output array is then
  // dropped by its destructor, so no partly written result reaches the caller.
  if (!kernels::rsi(in[0], in.rows, window, out.data())) return PyErr_NoMemory();
  return out.array.release();
}

PyObject* py_rsi_in_domain(PyObject*, PyObject* args) noexcept {
  Inputs<1> in;
  long long window;
  if (!parse_close(args, "OL:rsi_in_domain", in, &window)) return nullptr;
  return as_bool(kernels::rsi_in_domain(in[0], in.rows, window));
}

// --- macd --------------------------------------------------------------------

PyObject* py_macd(PyObject* module, PyObject* args) noexcept {
  Inputs<1> in;
  long long fast, slow, signal;
  if (!parse_close(args, "OLLL:macd", in, &fast, &slow, &signal)) return nullptr;
  Output line, average;
  // Both arrays must exist before the kernel runs, because it fills the line and its average
  // together. If the first creation fails the second is not tried, and the first error stays set.
  if (!line.create(module, in.rows) || !average.create(module, in.rows)) return nullptr;
  if (!kernels::macd(in[0], in.rows, fast, slow, signal, line.data(), average.data()))
    return PyErr_NoMemory();
  // PyTuple_Pack takes references of its own, so the arrays are passed with get() and not
  // release(); the two Refs drop theirs on return.
  return PyTuple_Pack(2, line.array.get(), average.array.get());
}

PyObject* py_macd_in_domain(PyObject*, PyObject* args) noexcept {
  Inputs<1> in;
  long long fast, slow, signal;
  if (!parse_close(args, "OLLL:macd_in_domain", in, &fast, &slow, &signal)) return nullptr;
  return as_bool(kernels::macd_in_domain(in[0], in.rows, fast, slow, signal));
}

// --- supertrend --------------------------------------------------------------

PyObject* py_supertrend(PyObject* module, PyObject* args) noexcept {
  Inputs<3> in;
  long long length;
  double multiplier;
  if (!parse_hlc(args, "OOOLd:supertrend", in, &length, &multiplier)) return nullptr;
  Output out;
  if (!out.create(module, in.rows)) return nullptr;
  kernels::supertrend(in[0], in[1], in[2], in.rows, length, multiplier, out.data());
  return out.array.release();
}

PyObject* py_supertrend_in_domain(PyObject*, PyObject* args) noexcept {
  Inputs<3> in;
  long long length;
  double multiplier;
  if (!parse_hlc(args, "OOOLd:supertrend_in_domain", in, &length, &multiplier)) return nullptr;
  return as_bool(
      kernels::supertrend_in_domain(in[0], in[1], in[2], in.rows, length, multiplier));
}

// The line from ATR values given (TA-Lib's, on the TA-Lib path).
bool parse_walk(PyObject* args, const char* format, Inputs<4>& in, long long* length,
                double* multiplier) noexcept {
  PyObject *high, *low, *close, *atr;
  // `length` and `multiplier` are already pointers into the caller's locals and are passed through
  // as they are. The ATR array counts as a fourth input and must have as many rows as the prices.
  if (!PyArg_ParseTuple(args, format, &high, &low, &close, &atr, length, multiplier)) return false;
  return in.acquire({high, low, close, atr}, {"high", "low", "close", "atr"});
}

PyObject* py_supertrend_from_atr(PyObject* module, PyObject* args) noexcept {
  Inputs<4> in;
  long long length;
  double multiplier;
  if (!parse_walk(args, "OOOOLd:supertrend_from_atr", in, &length, &multiplier)) return nullptr;
  Output out;
  if (!out.create(module, in.rows)) return nullptr;
  // `length` is parsed but not passed here: the ATR values given take the place of the step that
  // would need it. Keeping it in the signature lets a test call this function and its domain check
  // with the same arguments.
  kernels::supertrend_from_atr(in[0], in[1], in[2], in[3], in.rows, multiplier, out.data());
  return out.array.release();
}

PyObject* py_supertrend_from_atr_in_domain(PyObject*, PyObject* args) noexcept {
  Inputs<4> in;
  long long length;
  double multiplier;
  if (!parse_walk(args, "OOOOLd:supertrend_from_atr_in_domain", in, &length, &multiplier))
    return nullptr;
  // in[3] is the ATR; the close, in[2], is not part of the question. It is still parsed and
  // checked for type and length, so both functions refuse the same malformed arrays.
  return as_bool(
      kernels::supertrend_from_atr_in_domain(in[0], in[1], in[3], in.rows, length, multiplier));
}

// --- TA-Lib's ATR -------------------------------------------------------------

PyObject* py_talib_atr(PyObject* module, PyObject* args) noexcept {
  Inputs<3> in;
  // `unstable` comes after the bar in the format, so it keeps this 0 when the caller leaves it
  // out. An optional argument needs its default set before parsing.
  long long timeperiod, unstable = 0;
  if (!parse_hlc(args, "OOOL|L:talib_atr", in, &timeperiod, &unstable)) return nullptr;
  Output out;
  if (!out.create(module, in.rows)) return nullptr;
  kernels::talib_atr(in[0], in[1], in[2], in.rows, timeperiod, unstable, out.data());
  return out.array.release();
}

// The probe the TA-Lib path's capture makes, on any callable.
PyObject* py_talib_probe(PyObject*, PyObject* args) noexcept {
  PyObject* atr;
  long unstable = 0;
  if (!PyArg_ParseTuple(args, "O|l:talib_probe", &atr, &unstable)) return nullptr;
  // The verdict has four outcomes: -2 means an exception is set and is passed on, any other
  // negative value becomes None, 1 becomes True and 0 becomes False. The -2 test has to come
  // first, or the next one would return None with an exception pending.
  int verdict = libraries::probe_talib_atr(atr, unstable);
  if (verdict == -2) return nullptr;
  if (verdict < 0) Py_RETURN_NONE;
  return as_bool(verdict == 1);
}

// --- module ------------------------------------------------------------------

// compute_unloaded(df, signal_window, **shape): _compute_strength's result
// computed without loading _tavrin_formula (and so vectorbt), shaped as the
// options ask (entry::bind_shape), or None when this table or the process
// needs the module.
PyObject* py_compute_unloaded(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) noexcept {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // Both parameters must be positional. A call such as compute_unloaded(df, signal_window=60)
  // arrives with nargs = 1 and is refused here, before its keywords are looked at.
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "compute_unloaded() takes 2 positional arguments (%zd given)",
                 nargs);
    return nullptr;
  }
  // Must come before the keywords are bound and the columns looked up: both go through str(),
  // which reads the table of interned strings, and _tavrin_formula may not have been loaded to
  // fill it.
  if (state::create_constants() < 0) return nullptr;
  frame::Shape shape;
  if (kwnames && !entry::bind_shape("compute_unloaded", args, nargs, kwnames, shape))
    return nullptr;
  bool served = false;
  Ref result = run_unloaded(args[0], args[1], shape, served);
  // Three endings meet here. A served call returns its result; a pending exception goes out with
  // the empty Ref, whose release() gives the null the interpreter expects; and an unserved call
  // without an exception becomes None, which tells the caller to use the module.
  if (served || PyErr_Occurred()) return result.release();
  Py_RETURN_NONE;
}

PyObject* py_term_table(PyObject*, PyObject*) noexcept {
  // The table can be asked for before anything else has created the constants, so they are made
  // sure of first.
  if (state::create_constants() < 0) return nullptr;
  return scoring::term_table().release();
}

// one_pass(high, low, close, signal_window, threads) -> (strength, signal):
// the one pass over whole arrays, the sequential one for threads < 0, else
// the parallel one on that many workers (0: the pool's width), whatever the
// row count: for the tests that hold the two to the same bits.
PyObject* py_one_pass(PyObject* module, PyObject* args) noexcept {
  Inputs<3> in;
  Py_ssize_t window, threads;
  if (!parse_hlc(args, "OOOnn:one_pass", in, &window, &threads)) return nullptr;
  // Checked while the value is still signed. After the cast to std::size_t below, a window of -1
  // would have become a huge positive number.
  if (window < 1) {
    PyErr_SetString(PyExc_ValueError, "signal_window must be >= 1");
    return nullptr;
  }
  Output strength, signal;
  if (!strength.create(module, in.rows) || !signal.create(module, in.rows)) return nullptr;
  // One answer for the whole table: a single row for which shifts_ranges holds sets it, and after
  // that the short circuit skips the test for the remaining rows. Both passes get the same flag,
  // so a difference between their results cannot come from it.
  bool shifted = false;
  for (std::size_t i = 0; i < in.rows; ++i)
    shifted = shifted || kernels::detail::shifts_ranges(in[0][i], in[1][i]);
  // Bars is given bare pointers: the inputs and both output arrays must outlive the pass, which
  // writes its results straight into the outputs.
  const scoring::Bars bars{in[0], in[1], in[2], strength.data(), signal.data()};
  const auto w = static_cast<std::size_t>(window);
  // With threads = -1 the sequential pass runs, with 0 or 4 the parallel one gets that number.
  // Testing the sign first keeps a negative count away from the cast. A negative return from the
  // parallel pass ends the call, and both outputs are freed.
  if (threads < 0)
    scoring::run_table_sequential(bars, in.rows, w, shifted);
  else if (scoring::run_table_parallel(bars, in.rows, w, shifted, static_cast<std::size_t>(threads)) < 0)
    return nullptr;
  return PyTuple_Pack(2, strength.array.get(), signal.array.get());
}

// The guard's answers for the state of this moment, one bit per path (ATR,
// RSI, MACD, Supertrend, table): for the tests and the benchmark.
PyObject* py_guard_answers(PyObject*, PyObject*) noexcept {
  return PyLong_FromUnsignedLong(libraries::answers());
}

// libraries::may_stand_in for a path number (0 ATR, 1 RSI, 2 MACD, 3
// Supertrend, 4 table) and an optional row index.
PyObject* py_guard_may_stand_in(PyObject*, PyObject* args) noexcept {
  int path = 0;
  // Stays null when the caller gives no index, and is passed on that way, so "no index" and None
  // remain different questions.
  PyObject* index = nullptr;
  if (!PyArg_ParseTuple(args, "i|O", &path, &index)) return nullptr;
  // The range is tested on the plain integer, before the cast, so no number outside the
  // enumeration reaches the guard.
  if (path < 0 || path > static_cast<int>(libraries::Path::table)) {
    PyErr_SetString(PyExc_ValueError, "path must be 0 to 4");
    return nullptr;
  }
  return PyBool_FromLong(libraries::may_stand_in(static_cast<libraries::Path>(path), index));
}

// stream_may_stand_in(index, unloaded) -> bool: would a call computing a
// float64 table with this row index now have the kernels stand in for every
// indicator and the score? `unloaded`: the call is served without the module
// (vectorbt is not imported), else by the module, whose namespace is read.
PyObject* py_stream_may_stand_in(PyObject*, PyObject* args) noexcept {
  PyObject* index;
  int unloaded;
  // The p code takes any object and stores its truth as 0 or 1, so `unloaded` need not be a bool.
  if (!PyArg_ParseTuple(args, "Op:stream_may_stand_in", &index, &unloaded)) return nullptr;
  return PyBool_FromLong(libraries::kernels_serve(index, unloaded));
}

// --- the thread pool ---------------------------------------------------------

PyObject* py_pool_width(PyObject*, PyObject*) noexcept { return PyLong_FromSize_t(pool::width()); }

// Runs `count` pieces that each spin for `seconds` and record how often they
// ran, the MXCSR they ran under and the thread that ran them: what the tests
// need to see of the pool without a kernel in the way.
PyObject* py_pool_probe(PyObject*, PyObject* args) noexcept {
  Py_ssize_t count, threads;
  double seconds;
  if (!PyArg_ParseTuple(args, "ndn:pool_probe", &count, &seconds, &threads)) return nullptr;
  // Both numbers are cast to std::size_t further down, where a negative one would turn into an
  // enormous count.
  if (count < 0 || threads < 0) {
    PyErr_SetString(PyExc_ValueError, "count and threads must be >= 0");
    return nullptr;
  }
  struct Seen {
    // Atomic so that a piece run twice would show as 2 instead of losing an update. The other two
    // fields are plain, since each piece writes to the slot of its own index.
    std::atomic<int> runs{0};
    unsigned mxcsr = 0;
    std::thread::id thread;
  };
  std::vector<Seen> seen;
  try {
    // Built at its full size and moved in whole: the atomic makes Seen neither copyable nor
    // movable, so the vector could not be grown element by element. The catch matters because an
    // exception leaving this noexcept function would end the process.
    seen = std::vector<Seen>(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  const auto spin = std::chrono::duration<double>(seconds);
  // Touches no Python object, just the clock and its own slot, so a worker thread can run it
  // without holding the interpreter lock.
  auto work = [&](std::size_t i) noexcept {
    // Keeps the thread busy instead of sleeping, so that a piece occupies its worker for the time
    // asked. With seconds = 0 the loop ends at its first test and the piece is still recorded.
    const auto until = std::chrono::steady_clock::now() + spin;
    while (std::chrono::steady_clock::now() < until) {
    }
    // Clears the low six bits, which record floating-point exceptions that have already happened
    // and would differ with a thread's past work. For example, 0x1FA5 becomes 0x1F80, leaving the
    // rounding, masking and flush settings to compare.
    seen[i].mxcsr = _mm_getcsr() & ~0x3Fu;  // the control bits, not the sticky flags
    seen[i].thread = std::this_thread::get_id();
    seen[i].runs.fetch_add(1, std::memory_order_relaxed);
  };
  if (pool::run(static_cast<std::size_t>(count), work, static_cast<std::size_t>(threads)) < 0)
    return nullptr;
  Ref runs = Ref::steal(PyList_New(count));
  Ref mxcsr = Ref::steal(PyList_New(count));
  if (!runs || !mxcsr) return nullptr;
  std::vector<std::thread::id> threads_seen;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const Seen& s = seen[static_cast<std::size_t>(i)];
    PyObject* r = PyLong_FromLong(s.runs.load());
    if (!r) return nullptr;
    // PyList_SET_ITEM takes over the reference to `r`, so it is not dropped here. An early return
    // below leaves some slots null, which a list tolerates when it is destroyed.
    PyList_SET_ITEM(runs.get(), i, r);
    PyObject* m = PyLong_FromUnsignedLong(s.mxcsr);
    if (!m) return nullptr;
    PyList_SET_ITEM(mxcsr.get(), i, m);
    bool known = false;
    // A linear search keeps one entry per distinct thread: pieces run by threads A, B, A leave two
    // entries, and the size of this vector is the thread count returned.
    for (const auto& t : threads_seen) known = known || t == s.thread;
    if (!known) threads_seen.push_back(s.thread);
  }
  // Tells whether the calling thread ran a piece itself or left them all to workers. With count =
  // 0 no thread was seen, so the answer is False beside two empty lists.
  const bool caller_ran = [&] {
    for (const auto& t : threads_seen)
      if (t == std::this_thread::get_id()) return true;
    return false;
  }();
  // The O codes take new references, so the lists stay owned by their Refs until those go out of
  // scope. The n code needs exactly a Py_ssize_t, hence the cast of the size.
  return Py_BuildValue("(OOnO)", runs.get(), mxcsr.get(),
                       static_cast<Py_ssize_t>(threads_seen.size()), caller_ran ? Py_True : Py_False);
}

// The flags decide which signature the interpreter calls, so each must fit its function:
// METH_VARARGS gets a tuple, METH_FASTCALL an array and a count, and METH_KEYWORDS adds the names.
// The fast functions do not have the PyCFunction type, and the step through void (*)() makes that
// cast explicit. The null entry ends the table.
PyMethodDef methods[] = {
    {"guard_may_stand_in", py_guard_may_stand_in, METH_VARARGS,
     "guard_may_stand_in(path, index=None) -> bool: the guard's answer for a caller that "
     "has not looked the library up"},
    {"stream_may_stand_in", py_stream_may_stand_in, METH_VARARGS,
     "stream_may_stand_in(index, unloaded) -> bool: the kernels would compute a float64 "
     "table with this index in full"},
    {"one_pass", py_one_pass, METH_VARARGS,
     "one_pass(high, low, close, signal_window, threads) -> (strength, signal): sequential\n"
     "for threads < 0, else parallel on that many workers (0: all)"},
    {"guard_answers", py_guard_answers, METH_NOARGS,
     "guard_answers() -> int: bit 0 ATR, 1 RSI, 2 MACD, 3 Supertrend, 4 table operations, "
     "5 Supertrend on TA-Lib's ATR"},
    {"compute_universe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compute_universe)),
     METH_FASTCALL,
     "compute_universe(tables, unloaded, threads) -> bytes: each (index, high, low, close,\n"
     "strength, signal, window) table's Technical_Strength and signal written where the\n"
     "kernels serve it (1) or left to compute_strength (0), on the native worker threads."},
    {"compute_unloaded", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_compute_unloaded)),
     METH_FASTCALL | METH_KEYWORDS,
     "compute_unloaded(df, signal_window, *, close=None, dates=None, index_name=None,\n"
     "mask_score=False) -> compute_strength(...), computed without loading the module, or\n"
     "None where the module is needed."},
    {"compute_strength",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry::call_shaped)),
     METH_FASTCALL | METH_KEYWORDS,
     "compute_strength(df, signal_window=60, *, close=None, dates=None, index_name=None,\n"
     "mask_score=False)\n--\n\n"
     "_compute_strength's result built as the caller gets it: close, the caller's Close\n"
     "given back in place of the one computed on; dates \"index\", no Date column (the\n"
     "dates are the index), or \"zone\", also the index a DatetimeIndex of the dates read,\n"
     "named index_name."},
    {"compute_components",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry::call_components)),
     METH_FASTCALL | METH_KEYWORDS,
     "compute_components(df, signal_window=60, *, close=None, dates=None, index_name=None,\n"
     "mask_score=False)\n--\n\n"
     "compute_strength's result with two more columns: Score, the bounded score\n"
     "exactly as summed before it is scaled (with mask_score, missing where ATR_14 is),\n"
     "and ATR_14, the ATR that scales it."},
    {"compute_terms",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry::call_terms)),
     METH_FASTCALL | METH_KEYWORDS,
     "compute_terms(df, signal_window=60, *, close=None, dates=None, index_name=None,\n"
     "mask_score=False)\n--\n\n"
     "compute_components' result with Terms after ATR_14: each row's term mask as a\n"
     "float64, bit k set where term k of term_table() holds."},
    {"term_table", py_term_table, METH_NOARGS,
     "term_table() -> ((condition, added where it holds, added where not), ...): the\n"
     "fifteen terms of the score in table order."},
    {"advance_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(advance_many)),
     METH_FASTCALL,
     "advance_many(cores, high, low, close) -> (strength, signal, positions): one bar for\n"
     "each StreamCore in one call."},
    {"pool_width", py_pool_width, METH_NOARGS,
     "pool_width() -> int: the threads this process may use"},
    {"pool_probe", py_pool_probe, METH_VARARGS,
     "pool_probe(count, seconds, threads) -> (runs, mxcsr, threads_used, caller_ran): count\n"
     "pieces on the native pool, each spinning for `seconds`"},
    {"atr", py_atr, METH_VARARGS, "atr(high, low, close, window) -> vbt.ATR.run(...).atr"},
    {"atr_in_domain", py_atr_in_domain, METH_VARARGS,
     "atr_in_domain(high, low, close, window) -> bool"},
    {"rsi", py_rsi, METH_VARARGS, "rsi(close, window) -> vbt.RSI.run(...).rsi"},
    {"rsi_in_domain", py_rsi_in_domain, METH_VARARGS, "rsi_in_domain(close, window) -> bool"},
    {"macd", py_macd, METH_VARARGS,
     "macd(close, fast, slow, signal) -> (vbt.MACD.run(...).macd, .signal)"},
    {"macd_in_domain", py_macd_in_domain, METH_VARARGS,
     "macd_in_domain(close, fast, slow, signal) -> bool"},
    {"supertrend", py_supertrend, METH_VARARGS,
     "supertrend(high, low, close, length, multiplier) -> SUPERT_{length}_{multiplier}"},
    {"supertrend_in_domain", py_supertrend_in_domain, METH_VARARGS,
     "supertrend_in_domain(high, low, close, length, multiplier) -> bool"},
    {"talib_atr", py_talib_atr, METH_VARARGS,
     "talib_atr(high, low, close, timeperiod, unstable=0) -> talib.ATR(...) on these arrays, "
     "with the ATR's unstable period `unstable`"},
    {"talib_probe", py_talib_probe, METH_VARARGS,
     "talib_probe(atr, unstable=0) -> True when `atr`, called as pandas_ta calls TA-Lib's ATR,\n"
     "gives the kernel's bits on every probe table; False when not; None when a call failed"},
    {"supertrend_from_atr", py_supertrend_from_atr, METH_VARARGS,
     "supertrend_from_atr(high, low, close, atr, length, multiplier) -> SUPERT_{length}_{multiplier}\n"
     "continued from the ATR values given"},
    {"supertrend_from_atr_in_domain", py_supertrend_from_atr_in_domain, METH_VARARGS,
     "supertrend_from_atr_in_domain(high, low, close, atr, length, multiplier) -> bool"},
    {nullptr, nullptr, 0, nullptr},
};

// Runs when the module object is being set up, before any of its functions can be called, so
// Output::create can count on `empty` being there. Every failure returns -1 with the exception
// set, and the import then fails.
int module_exec(PyObject* module) noexcept {
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return -1;
  // The new reference goes straight into the state, which owns it from here on. A later failure in
  // this function needs no cleanup of its own, because module_clear drops it when the module is
  // freed.
  state_of(module)->empty = PyObject_GetAttrString(numpy.get(), "empty");
  if (!state_of(module)->empty) return -1;
  // Where the one pass goes parallel, and the rows it takes at a time: for
  // the tests, which hold both sides of each edge to the same bits.
  if (PyModule_AddIntConstant(module, "PARALLEL_ROWS", scoring::kParallelRows) < 0 ||
      PyModule_AddIntConstant(module, "PASS_SEGMENT", scoring::kPassSegment) < 0 ||
      PyModule_AddIntConstant(module, "PASS_RUN", scoring::kPassRun) < 0)
    return -1;
  return add_stream_core(module);
}

int module_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
  // The collector may visit the module before its state has been allocated, so the pointer is
  // tested here and in module_clear.
  if (State* s = state_of(module)) Py_VISIT(s->empty);
  return 0;
}

int module_clear(PyObject* module) noexcept {
  // Py_CLEAR sets the field to null before dropping the reference. The collector may call this
  // function and module_free call it again later; the second time finds null and does nothing.
  if (State* s = state_of(module)) Py_CLEAR(s->empty);
  return 0;
}

void module_free(void* module) noexcept { module_clear(static_cast<PyObject*>(module)); }

// The constants behind str() and num() are Python objects in process-wide arrays, which separate
// interpreters could not each own. The second slot therefore makes an import from a subinterpreter
// fail.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// The size of State makes the interpreter allocate that much zeroed memory for each module object,
// so `empty` reads as null until module_exec sets it.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tavrin_strength._internals",
    nullptr,
    sizeof(State),
    methods,
    slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

}  // namespace tavrin::internals

// Returns the definition and not a finished module: the import machinery creates the object from
// it and then runs module_exec. The function's name has to be PyInit_ followed by the module's
// last name part, _internals, for the loader to find it.
PyMODINIT_FUNC PyInit__internals(void) { return PyModuleDef_Init(&tavrin::internals::module_def); }
