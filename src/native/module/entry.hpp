// The entry function of _compute_strength: argument binding, then the body.
// Every failure of a call gets its traceback entry here, and only here.
#pragma once

#include "core/ref.hpp"

namespace tavrin::entry {

// The fast call (vectorcall protocol).
PyObject* call_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) noexcept;
// The same call, with Score and ATR_14 added to the result (METH_FASTCALL |
// METH_KEYWORDS of the package's internal module).
PyObject* call_components(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept;
// call_components with Terms, each row's term mask, after ATR_14.
PyObject* call_terms(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept;
// The generic call slot: the arguments as a tuple and a keyword dictionary.
PyObject* call_generic(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace tavrin::entry
