#include "module/entry.hpp"

#include "core/identity.hpp"
#include "core/state.hpp"
#include "core/statements.hpp"
#include "core/traceback.hpp"
#include "libraries/libraries.hpp"
#include "module/body.hpp"

namespace tavrin::entry {

namespace {

// Messages name the function as defined, whatever its __name__ says now.
constexpr const char* kName = identity::kFunction;

// --- argument binding -------------------------------------------------------

// The parameters in order: the two of _compute_strength's signature, then the
// keyword-only options of the internal module's calls (how the result is
// shaped for the caller).
enum Param { kDf = 0, kSignalWindow, kClose, kDates, kIndexName, kMaskScore, kAllParams };
constexpr int kParams = 2;  // the positional ones, and all that _compute_strength takes

PyObject* param_name(int i) noexcept {
  constexpr S names[kAllParams] = {S::df, S::signal_window, S::close, S::dates, S::index_name,
                                   S::mask_score};
  return str(names[i]);
}

// Position of the parameter named `name` among params [first, last): -1 for no
// match (a string), -2 for a name that is not a string, -3 if comparing raised.
int match_keyword(PyObject* name, int first, int last) noexcept {
  for (int i = first; i < last; ++i)
    if (name == param_name(i)) return i;
  if (!PyUnicode_Check(name)) return -2;
  for (int i = first; i < last; ++i) {
    int eq = PyUnicode_CheckExact(name) ? PyUnicode_Compare(name, param_name(i)) == 0
                                        : PyObject_RichCompareBool(name, param_name(i), Py_EQ);
    if (eq < 0) return -3;
    if (eq) return i;
  }
  return -1;
}

// For three positional arguments this gives "takes at most 2 positional arguments (3 given)"; the
// suffix supplies the plural s.
void raise_count(const char* word, Py_ssize_t expected, const char* suffix, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               kName, word, expected, suffix, given);
}

// Binds the keywords of `kwnames` (their values after the `nargs` positional
// ones in `args`) to `bound` among params [first, last), naming `function` in
// messages. On failure the exception is set and the result is false.
bool bind_keywords(const char* function, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, int first, int last, PyObject** bound) noexcept {
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, j);
    int param = match_keyword(name, first, last);
    if (param == -3) return false;
    if (param == -2) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
      return false;
    }
    if (param == -1) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, name);
      return false;
    }
    if (bound[param] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function,
                   name);
      return false;
    }
    bound[param] = args[nargs + j];
  }
  return true;
}

// Binds the call's arguments to `bound` (borrowed): the first `accepted`
// parameters. On failure the exception is set and the result is false.
bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, int accepted,
          PyObject* (&bound)[kAllParams]) noexcept {
  if (nargs > kParams) {
    raise_count("at most", kParams, "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
  if (!bind_keywords(kName, args, nargs, kwnames, 0, accepted, bound)) return false;
  if (bound[kDf] == nullptr) {
    raise_count("at least", 1, "", nargs);
    return false;
  }
  if (bound[kSignalWindow] == nullptr) bound[kSignalWindow] = num(N::i60);
  return true;
}

// Whether `obj` is a numpy.ndarray itself: 1, 0, or -1 with the exception set.
// A call made before the libraries' capture (the first, without the module)
// finds the type through numpy.
int is_ndarray(PyObject* obj) noexcept {
  if (const PyTypeObject* ndarray = libraries::types().ndarray) return Py_TYPE(obj) == ndarray;
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  Ref ndarray = numpy ? Ref::steal(PyObject_GetAttrString(numpy.get(), "ndarray")) : Ref();
  if (!ndarray) return -1;
  return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == ndarray.get();
}

// The options bound (null: not given) as a shape, naming `function` in the
// messages of values it does not take. False with the exception set.
bool read_shape(const char* function, PyObject* const* options, frame::Shape& shape) noexcept {
  if (PyObject* close = options[kClose - kParams]; close != nullptr && close != Py_None) {
    int ndarray = is_ndarray(close);
    if (ndarray < 0) return false;
    if (!ndarray) {
      PyErr_Format(PyExc_TypeError,
                   "%.200s() argument 'close' must be a numpy array or None, not %.200s", function,
                   Py_TYPE(close)->tp_name);
      return false;
    }
    Ref ndim = Ref::steal(PyObject_GetAttrString(close, "ndim"));
    if (!ndim) return false;
    long dimensions = PyLong_AsLong(ndim.get());
    if (dimensions == -1 && PyErr_Occurred()) return false;
    if (dimensions != 1) {
      PyErr_Format(PyExc_ValueError,
                   "%.200s() argument 'close' must be one-dimensional, not %ld-dimensional",
                   function, dimensions);
      return false;
    }
    shape.close = close;
  }
  if (PyObject* dates = options[kDates - kParams]; dates != nullptr && dates != Py_None) {
    int index = PyUnicode_Check(dates) ? PyUnicode_CompareWithASCIIString(dates, "index") : -1;
    int zone = PyUnicode_Check(dates) ? PyUnicode_CompareWithASCIIString(dates, "zone") : -1;
    if (index != 0 && zone != 0) {
      PyErr_Format(PyExc_ValueError,
                   "%.200s() argument 'dates' must be None, 'index' or 'zone', not %R", function,
                   dates);
      return false;
    }
    shape.date_index = true;
    shape.zone = zone == 0;
  }
  if (PyObject* name = options[kIndexName - kParams]; name != nullptr) shape.index_name = name;
  if (PyObject* mask = options[kMaskScore - kParams]; mask != nullptr) {
    if (!PyBool_Check(mask)) {
      PyErr_Format(PyExc_TypeError, "%.200s() argument 'mask_score' must be a bool, not %.200s",
                   function, Py_TYPE(mask)->tp_name);
      return false;
    }
    shape.mask_score = mask == Py_True;
  }
  return true;
}

bool accepts_signal_window(PyObject* value) noexcept {
#ifdef TAVRIN_ACCEPT_INT_SUBCLASSES
  if (PyLong_Check(value)) return true;
#endif
  if (PyLong_CheckExact(value)) return true;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               "signal_window", "int", Py_TYPE(value)->tp_name);
  // Reached for bool and other int subclasses. The error is taken out of the thread state while
  // add_note runs and put back after; if add_note fails, its own error is dropped and the
  // TypeError still goes out, without the note.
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
// failing statement's; the type tests of signal_window and of the options add
// no entry. `options`: the internal module's calls take the keyword-only
// options of the result's shape; _compute_strength takes none.
Ref call(PyObject* const* args, size_t nargsf, PyObject* kwnames, int& line, bool options,
         bool components, bool terms = false) noexcept {
  PyObject* bound[kAllParams] = {};
  if (!bind(args, PyVectorcall_NARGS(nargsf), kwnames, options ? kAllParams : kParams, bound)) {
    line = line_of(Stmt::signature);
    return {};
  }
  if (!accepts_signal_window(bound[kSignalWindow])) return {};
  frame::Shape shape;
  if (options && !read_shape(kName, bound + kParams, shape)) return {};
  Ref df = Ref::borrow(bound[kDf]);
  Ref signal_window = Ref::borrow(bound[kSignalWindow]);
  Ref close = Ref::borrow(shape.close);
  Ref index_name = Ref::borrow(shape.index_name);
  return run_body(df.get(), signal_window.get(), line, shape, components, terms);
}

}  // namespace

PyObject* call_vectorcall(PyObject*, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) noexcept {
  int line = 0;
  Ref result = call(args, nargsf, kwnames, line, false, false);
  if (!result && line) traceback::add(traceback::kCall, line);
  return result.release();
}

namespace {

PyObject* call_internal(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        bool components, bool terms) noexcept {
  if (state::module == nullptr) {
    PyErr_SetString(PyExc_ImportError, "tavrin_strength._tavrin_formula is not loaded");
    return nullptr;
  }
  int line = 0;
  Ref result = call(args, static_cast<size_t>(nargs), kwnames, line, true, components, terms);
  if (!result && line) traceback::add(traceback::kCall, line);
  return result.release();
}

}  // namespace

PyObject* call_components(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  return call_internal(args, nargs, kwnames, true, false);
}

PyObject* call_terms(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
  return call_internal(args, nargs, kwnames, true, true);
}

PyObject* call_shaped(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  return call_internal(args, nargs, kwnames, false, false);
}

bool bind_shape(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                frame::Shape& shape) noexcept {
  PyObject* bound[kAllParams] = {};
  return bind_keywords(function, args, nargs, kwnames, kParams, kAllParams, bound) &&
         read_shape(function, bound + kParams, shape);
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
  // The stack owns its references, so the values stay alive even if code run by the call changes
  // the dictionary.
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
  // Only nargs + j slots were filled, and just those are released.
  for (Py_ssize_t i = 0; i < nargs + j; ++i) Py_DECREF(stack[i]);
  PyMem_Free(stack);
  return result;
}

}  // namespace tavrin::entry
