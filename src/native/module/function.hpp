// The function object _compute_strength: its type and its code object.
#pragma once

#include "core/ref.hpp"

namespace tavrin::function {

// Creates the function type once per process (state::function_type).
int ensure_type() noexcept;

// The code object behind __code__ (state::code), once per process.
int ensure_code() noexcept;

// A new function object with the given annotations dictionary.
Ref create(PyObject* annotations) noexcept;

}  // namespace tavrin::function
