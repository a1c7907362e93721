// May a native path stand in for the libraries? The one place that knows what
// the module captured of numpy, pandas, vectorbt and pandas_ta at load, what
// of their state it reads on each call, and which answer that gives for each
// fast path. A path stands in only while every input of the library's
// computation that could change its outcome is as the kernels were proven
// against; any doubt answers "no", and the body then calls the library.
//
// Captured at load, one part per library: numpy and pandas (versions, the
// table types, numpy.empty and where, numpy's default error state, pandas'
// switches and options), pandas_ta (version, supertrend, its TA-Lib switch),
// vectorbt (version, the indicator classes and runs, numba's DISABLE_JIT,
// its settings when they equal vectorbt's own defaults); and every entry of
// reach.def whose library is captured, with the code and defaults of those
// that are functions. Every module dictionary, class and settings dictionary
// among them is watched: a change marks the whole table for comparing again.
// Read on each question: the floating-point environment (rounding mode,
// flush-to-zero, denormals-are-zero, unmasked traps), numpy's error state,
// the watched table again if anything changed, the code and defaults of the
// path's functions, the lists inside vectorbt's settings, vectorbt's engine
// resolution (resolved first, as vectorbt would, when it is pending), and for
// the Supertrend path the labels of the table's index.
//
// pandas_ta's atr takes TA-Lib's ATR when its Imports["talib"] is set (TA-Lib
// importable at pandas_ta's import): the Supertrend statement then has a path
// of its own, `talib`, on which TA-Lib itself gives the ATR values and only
// the bands and the walk are native. TA-Lib is captured at the first call on
// that path (the statement imports it as pandas_ta's atr would): its ATR,
// what that reaches, and whether that ATR is the one the walk was proven on,
// which a probe shows on this machine whatever the release: TA-Lib's ATR and
// the kernel that reproduces it (kernels/talib_atr.hpp) on tables made to
// show every plausible difference, every bit compared. A release whose ATR
// differs leaves the line to pandas_ta.
//
// Its files hold one job each: capture.cpp the capture, watch.cpp the
// captured state read again, fresh_import.cpp what a fresh import would find,
// talib.cpp the TA-Lib path and its probe, questions.cpp the questions below;
// held.hpp is what they share.
#pragma once

#include "core/ref.hpp"

#include <cstdint>

namespace tavrin::libraries {

enum class Path : std::uint8_t { atr, rsi, macd, supertrend, table, talib };

// After the four imports, once per process. Never fails: anything missing or
// unexpected only keeps the paths it concerns from standing in. vectorbt or
// pandas_ta may be null: that library is then captured when a question finds
// it imported.
void capture(PyObject* numpy, PyObject* pandas, PyObject* vectorbt, PyObject* pandas_ta) noexcept;

// What the table code needs of numpy and pandas as loaded (all null before a
// load found them).
struct Types {
  PyObject* numpy = nullptr;
  PyObject* pandas = nullptr;
  PyTypeObject* series = nullptr;
  PyTypeObject* dataframe = nullptr;
  PyTypeObject* ndarray = nullptr;
  PyObject* np_empty = nullptr;
  PyObject* np_where = nullptr;
};
const Types& types() noexcept;

// The working copy may hold columns natively and compute its moving means:
// `df` is a plain DataFrame, pandas would compute them itself (no numba, no
// bottleneck), copy-on-write is on, and the floating-point environment is the
// default one. Never fails.
bool may_hold_natively(PyObject* df) noexcept;

// pandas warns of a fragmented table past a hundred blocks; every column the
// module adds to a table is one more. The working copy holds columns natively
// only for tables up to this width, so that wider ones warn exactly as they
// would.
inline constexpr Py_ssize_t kMaxColumnsHeld = 64;

// The ATR, RSI or MACD kernel may stand in for `run` (what the statement
// looked up as vbt.<Indicator>.run). Never fails.
bool may_stand_in_for_vbt(Path path, PyObject* run) noexcept;

// The Supertrend kernel may stand in for `supertrend` (ta.supertrend as looked
// up) on a table with row index `index`. Never fails.
bool may_stand_in_for_supertrend(PyObject* supertrend, PyObject* index) noexcept;

// On the TA-Lib path (pandas_ta's Imports["talib"] set): the native bands and
// walk may stand in for everything `supertrend` does beyond its ATR, on a
// table with row index `index`. Never fails.
bool may_walk_talib_atr(PyObject* supertrend, PyObject* index) noexcept;

// The ATR function pandas_ta's atr would call now, found as its
// `from talib import ATR` finds it: talib imported through the same
// __import__ with atr's globals and fromlist, then its ATR. TA-Lib's own ATR,
// whose values the native walk may take (calling it is then free of any other
// effect), or empty when the library must be called instead: another ATR, or
// an import that failed (the library then meets the failure itself). Ask only
// after may_walk_talib_atr. False, with the exception set, only for an
// exception that is not an Exception (KeyboardInterrupt raised on the way).
bool talib_atr(Ref& atr) noexcept;

// The probe the capture makes of TA-Lib's ATR, for any callable `atr` called
// as pandas_ta calls TA-Lib's (high, low, close Series and the length), with
// the ATR's unstable period `unstable`: 1 when every table gives the kernel's
// bits, 0 when one does not, -1 when a call failed with an Exception
// (nothing known), -2 with the exception set for one that is not an
// Exception.
int probe_talib_atr(PyObject* atr, long unstable) noexcept;

// The native score may stand in for the terms: the aliases np and pd of the
// module's namespace are numpy and pandas as loaded, with their own where and
// Series. Never fails.
bool may_score() noexcept;

// The same questions for a caller that computes the indicators natively
// without having looked up (or imported) the library: may the kernel of
// `path` stand in, as the library would compute if called now? `index` is the
// table's row index (needed for the Supertrend path, unused otherwise). A
// library not imported yet is judged as a fresh import would find it: its
// installed version, NUMBA_DISABLE_JIT, vectorbt_rust or TA-Lib findable on
// the import path; one imported since is captured on the way. numpy and pandas
// are imported (and captured) by the first question if no load did. Never
// fails.
bool may_stand_in(Path path, PyObject* index = nullptr) noexcept;

// The one question for a whole call: would a call computing a float64 table
// with row index `index` now have the kernels stand in for every indicator
// and the score? `unloaded`: the call is served without the module (vectorbt
// is not imported), and each path is asked as may_stand_in asks it; else by
// the module, and each statement's question is asked of what the statement
// would look up through the module's aliases. Never fails.
bool kernels_serve(PyObject* index, bool unloaded) noexcept;

// Every question one call asks, for the state of this moment, one bit per
// Path (the Supertrend question twice and without the index check, the table
// bit with the score's; the talib bit when pandas_ta takes TA-Lib's ATR), of
// the callables kernels_serve would look up: what the benchmark times.
unsigned answers() noexcept;

}  // namespace tavrin::libraries
