// Many prepared tables in one call: each table's one pass over its High, Low
// and Close, on the native worker threads.
#pragma once

#include "core/ref.hpp"

namespace tavrin::internals {

// compute_universe(tables, unloaded, threads) -> bytes | None (METH_FASTCALL).
PyObject* compute_universe(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace tavrin::internals
