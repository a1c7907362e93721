// The entry function of _compute_strength: argument binding, then the body.
// Every failure of a call gets its traceback entry here, and only here.
#pragma once

#include "core/ref.hpp"
#include "frame/shape.hpp"

namespace tavrin::entry {

// The fast call (vectorcall protocol).
PyObject* call_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) noexcept;
// The package's internal module's calls (METH_FASTCALL | METH_KEYWORDS):
// _compute_strength's two parameters, then the keyword-only options of the
// result's shape (frame::Shape): close=None (the caller's Close to give
// back), dates=None ("index": the dates are the index, no Date column;
// "zone": also the index a DatetimeIndex of them, named index_name=None),
// mask_score=False.
//
// The call, its result shaped.
PyObject* call_shaped(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept;
// The same call, with Score and ATR_14 added to the result.
PyObject* call_components(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept;
// call_components with Terms, each row's term mask, after ATR_14.
PyObject* call_terms(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept;
// The options alone, as keywords (their values after the `nargs` positional
// arguments), for a call that binds its positional arguments itself; messages
// name `function`. False with the exception set.
bool bind_shape(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                frame::Shape& shape) noexcept;
// The generic call slot: the arguments as a tuple and a keyword dictionary.
PyObject* call_generic(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace tavrin::entry
