// tavrin_strength._internals.StreamCore: the native half of a live stream.
// It keeps a table's High, Low and Close (float64) with its Technical_Strength
// and signal, and the indicators' state after the last bar (and before it,
// for a bar that is still forming), and advances them bar by bar. The
// package's StrengthStream decides when the kernels may stand in and keeps
// the rest of the table.
#pragma once

#include "core/ref.hpp"

namespace tavrin::internals {

// Adds the type StreamCore and the function advance_many to `module`.
int add_stream_core(PyObject* module) noexcept;

// advance_many(cores, high, low, close) for the module's method table.
PyObject* advance_many(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace tavrin::internals
