// Many prepared tables in one call: each table's one pass over its High, Low
// and Close, on the native worker threads.
#pragma once

#include "core/ref.hpp"

namespace tavrin::internals {

// Would a call computing a float64 table with this row index now have the
// kernels stand in for every indicator and the score? `unloaded`: the call
// is served without the module (vectorbt is not imported), else by the
// module, whose namespace is read. False with an exception set only when the
// module's constants could not be made.
bool kernels_serve(PyObject* index, bool unloaded) noexcept;

// compute_universe(tables, unloaded, threads) -> bytes | None (METH_FASTCALL).
PyObject* compute_universe(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace tavrin::internals
