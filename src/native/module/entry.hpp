// The entry function of _compute_strength: argument binding, then the body.
// Every failure of a call gets its traceback entry here, and only here.
#pragma once

#include "core/ref.hpp"

namespace tavrin::entry {

// The fast call (vectorcall protocol).
PyObject* call_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) noexcept;
// The generic call slot: the arguments as a tuple and a keyword dictionary.
PyObject* call_generic(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace tavrin::entry
