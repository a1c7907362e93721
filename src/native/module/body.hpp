// The body of _compute_strength: one straight sequence of statements.
#pragma once

#include "core/ref.hpp"
#include "frame/shape.hpp"

namespace tavrin {

// Runs the body on bound arguments. On failure returns empty with the
// exception set and `failed_line` holding the failing statement's line. With
// `components` the result also carries Score and ATR_14, and with `terms`
// also Terms, each row's term mask. The result is built as `shape` asks
// (an empty shape: the frame _compute_strength gives).
Ref run_body(PyObject* df, PyObject* signal_window, int& failed_line, const frame::Shape& shape,
             bool components = false, bool terms = false) noexcept;

// The same result without the module: for a process in which vectorbt is not
// imported, when the libraries' home says the kernels would stand in for every
// indicator of this call and the result can be built from the working copy's
// blocks. `served` says whether it did; when it did not, the result is empty
// and an exception is set only if a table operation failed (the caller then
// calls the module, which makes the same operations again).
Ref run_unloaded(PyObject* df, PyObject* signal_window, const frame::Shape& shape,
                 bool& served) noexcept;

}  // namespace tavrin
