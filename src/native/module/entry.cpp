#include "module/entry.hpp"

#include "core/identity.hpp"
#include "core/state.hpp"
#include "core/statements.hpp"
#include "core/traceback.hpp"
#include "module/body.hpp"

namespace tavrin::entry {

namespace {

// Messages name the function as defined, whatever its __name__ says now.
constexpr const char* kName = identity::kFunction;

// --- argument binding -------------------------------------------------------

enum Param { kDf = 0, kSignalWindow = 1, kParams = 2 };

// Position of the parameter named `name`: kDf, kSignalWindow, -1 for no match
// (a string), -2 for a name that is not a string, -3 if comparing raised.
int match_keyword(PyObject* name) noexcept {
  PyObject* params[kParams] = {str(S::df), str(S::signal_window)};
  for (int i = 0; i < kParams; ++i)
    if (name == params[i]) return i;
  if (!PyUnicode_Check(name)) return -2;
  for (int i = 0; i < kParams; ++i) {
    int eq = PyUnicode_CheckExact(name) ? PyUnicode_Compare(name, params[i]) == 0
                                        : PyObject_RichCompareBool(name, params[i], Py_EQ);
    if (eq < 0) return -3;
    if (eq) return i;
  }
  return -1;
}

void raise_count(const char* word, Py_ssize_t expected, const char* suffix, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               kName, word, expected, suffix, given);
}

// Binds the call's arguments to `bound` (borrowed). On failure the exception is
// set and the result is false.
bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject* (&bound)[kParams]) noexcept {
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs > kParams) {
    raise_count("at most", kParams, "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, j);
    int param = match_keyword(name);
    if (param == -3) return false;
    if (param == -2) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", kName);
      return false;
    }
    if (param == -1) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", kName, name);
      return false;
    }
    if (bound[param] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", kName,
                   name);
      return false;
    }
    bound[param] = args[nargs + j];
  }
  if (bound[kDf] == nullptr) {
    raise_count("at least", 1, "", nargs);
    return false;
  }
  if (bound[kSignalWindow] == nullptr) bound[kSignalWindow] = num(N::i60);
  return true;
}

bool accepts_signal_window(PyObject* value) noexcept {
#ifdef TAVRIN_ACCEPT_INT_SUBCLASSES
  if (PyLong_Check(value)) return true;
#endif
  if (PyLong_CheckExact(value)) return true;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               "signal_window", "int", Py_TYPE(value)->tp_name);
  if (PyLong_Check(value)) {
    PyObject* error = PyErr_GetRaisedException();
    PyObject* outcome = PyObject_CallMethodOneArg(error, str(S::add_note), state::subclass_note);
    if (outcome == nullptr) PyErr_Clear();
    Py_XDECREF(outcome);
    PyErr_SetRaisedException(error);
  }
  return false;
}

// --- calls -------------------------------------------------------------------

// Binding failures are reported at the signature's line, body failures at the
// failing statement's; the type test of signal_window adds no entry.
Ref call(PyObject* const* args, size_t nargsf, PyObject* kwnames, int& line,
         bool components, bool terms = false) noexcept {
  PyObject* bound[kParams] = {nullptr, nullptr};
  if (!bind(args, PyVectorcall_NARGS(nargsf), kwnames, bound)) {
    line = line_of(Stmt::signature);
    return {};
  }
  if (!accepts_signal_window(bound[kSignalWindow])) return {};
  Ref df = Ref::borrow(bound[kDf]);
  Ref signal_window = Ref::borrow(bound[kSignalWindow]);
  return run_body(df.get(), signal_window.get(), line, components, terms);
}

}  // namespace

PyObject* call_vectorcall(PyObject*, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) noexcept {
  int line = 0;
  Ref result = call(args, nargsf, kwnames, line, false);
  if (!result && line) traceback::add(traceback::kCall, line);
  return result.release();
}

namespace {

PyObject* call_with_parts(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          bool terms) noexcept {
  if (state::module == nullptr) {
    PyErr_SetString(PyExc_ImportError, "tavrin_strength._tavrin_formula is not loaded");
    return nullptr;
  }
  int line = 0;
  Ref result = call(args, static_cast<size_t>(nargs), kwnames, line, true, terms);
  if (!result && line) traceback::add(traceback::kCall, line);
  return result.release();
}

}  // namespace

PyObject* call_components(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  return call_with_parts(args, nargs, kwnames, false);
}

PyObject* call_terms(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
  return call_with_parts(args, nargs, kwnames, true);
}

PyObject* call_generic(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0)
    return call_vectorcall(self, &PyTuple_GET_ITEM(args, 0), nargs, nullptr);

  Py_ssize_t pos = 0, nkw = PyDict_GET_SIZE(kwargs);
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      return nullptr;
    }
  }
  Ref names = Ref::steal(PyTuple_New(nkw));
  if (!names) return nullptr;
  PyObject** stack = PyMem_New(PyObject*, nargs + nkw);
  if (stack == nullptr) return PyErr_NoMemory();
  for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = Py_NewRef(PyTuple_GET_ITEM(args, i));
  pos = 0;
  Py_ssize_t j = 0;
  while (j < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
    PyTuple_SET_ITEM(names.get(), j, Py_NewRef(key));
    stack[nargs + j] = Py_NewRef(value);
    ++j;
  }
  // The dictionary cannot change between the two walks, but a short walk must
  // not hand unfilled slots on.
  PyObject* result = nullptr;
  if (j == nkw)
    result = call_vectorcall(self, stack, nargs, names.get());
  else
    PyErr_SetString(PyExc_RuntimeError, "keyword dictionary changed size during the call");
  for (Py_ssize_t i = 0; i < nargs + j; ++i) Py_DECREF(stack[i]);
  PyMem_Free(stack);
  return result;
}

}  // namespace tavrin::entry
