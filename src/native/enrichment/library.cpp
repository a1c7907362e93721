/*
 * Answers yes or no by matching the callable against the objects recorded in state::libs, then
 * reading the libraries' live settings. Both checks test state::libs.kernels and object identity
 * first, so the settings are looked up only for a matching callable. A failed lookup clears its
 * exception and counts as no.
 */
#include "enrichment/library.hpp"

namespace tavrin::enrichment::library {

namespace {

bool equals(PyObject* value, const char* text) noexcept {
  return value && PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

// vectorbt's engine setting resolves to numba: asked for by name, or "auto"
// with vectorbt_rust absent.
bool numba_engine() noexcept {
  Ref engine = Ref::steal(PyObject_GetItem(state::libs.vbt_settings, str(S::engine)));
  if (!engine) return PyErr_Clear(), false;
  return equals(engine.get(), "numba") || (equals(engine.get(), "auto") && state::libs.vbt_rust_absent);
}

// A false flag, read afresh: a dictionary entry or a module attribute.
bool is_false(PyObject* holder, const char* key, bool is_dict) noexcept {
  PyObject* value = nullptr;
  if (is_dict) {
    if (PyDict_GetItemStringRef(holder, key, &value) < 0) return PyErr_Clear(), false;
  } else if (PyObject_GetOptionalAttrString(holder, key, &value) < 0) {
    return PyErr_Clear(), false;
  }
  // A missing key leaves value null and the test is by identity, so a missing flag, None or 0
  // answers no.
  Ref owned = Ref::steal(value);
  return value == Py_False;
}

}  // namespace

// Attribute access makes a new bound method each time, so the function and receiver inside it are
// compared instead.
bool genuine_vbt(PyObject* run, const state::Libraries::Indicator& indicator) noexcept {
  return state::libs.kernels && PyMethod_Check(run) &&
         PyMethod_GET_FUNCTION(run) == indicator.run && PyMethod_GET_SELF(run) == indicator.cls &&
         numba_engine();
}

bool genuine_supertrend(PyObject* supertrend) noexcept {
  const auto& libs = state::libs;
  // Identity comes first because the PyFunction macros do not check their argument; code and
  // defaults follow because they can be reassigned on the same function object.
  return libs.kernels && supertrend == libs.ta_supertrend &&
         PyFunction_GET_CODE(supertrend) == libs.ta_supertrend_code &&
         PyFunction_GET_DEFAULTS(supertrend) == libs.ta_supertrend_defaults &&
         PyFunction_GET_KW_DEFAULTS(supertrend) == nullptr &&
         is_false(libs.ta_imports, "talib", true) && is_false(libs.pd_nanops, "_USE_BOTTLENECK", false);
}

}  // namespace tavrin::enrichment::library
