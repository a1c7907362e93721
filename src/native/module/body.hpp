// The body of _compute_strength: one straight sequence of statements.
#pragma once

#include "core/ref.hpp"

namespace tavrin {

// Runs the body on bound arguments. On failure returns empty with the
// exception set and `failed_line` holding the failing statement's line. With
// `components` the result also carries Score and ATR_14.
Ref run_body(PyObject* df, PyObject* signal_window, int& failed_line,
             bool components = false) noexcept;

}  // namespace tavrin
