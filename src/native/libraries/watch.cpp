// The capture read again: the watchers that mark it for comparing, the
// comparison of every entry, switch and setting with what was recorded, and
// what no watcher sees (the code and defaults of functions, the lists inside
// vectorbt's settings, the floating-point environment, numpy's error state).
#include "libraries/held.hpp"

#include <bit>

namespace tavrin::libraries::detail {

namespace {

int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
  g.dirty = true;
  return 0;
}
int on_type_change(PyTypeObject*) noexcept {
  g.dirty = true;
  return 0;
}
int g_dict_watcher = -1, g_type_watcher = -1;

}  // namespace

bool add_watchers() noexcept {
  if (g_dict_watcher < 0 && (g_dict_watcher = PyDict_AddWatcher(on_dict_change)) < 0) clear_error();
  if (g_type_watcher < 0 && (g_type_watcher = PyType_AddWatcher(on_type_change)) < 0) clear_error();
  return g_dict_watcher >= 0 && g_type_watcher >= 0;
}

void watch_dict(PyObject* dict) noexcept {
  if (g_dict_watcher >= 0 && PyDict_Watch(g_dict_watcher, dict) < 0) clear_error();
}
void watch_type(PyTypeObject* type) noexcept {
  if (g_type_watcher < 0 || type->tp_mro == nullptr) return;
  PyObject* mro = type->tp_mro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if ((base->tp_flags & Py_TPFLAGS_HEAPTYPE) && PyType_Watch(g_type_watcher, reinterpret_cast<PyObject*>(base)) < 0)
      clear_error();
  }
}

namespace {

// The attribute as the class's MRO holds it, unbound; a new reference or null.
Ref class_attribute(PyTypeObject* cls, PyObject* name) noexcept {
  PyObject* mro = cls->tp_mro;
  if (mro == nullptr) return {};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
    if (!dict) continue;
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict.get(), name, &found) < 0) return clear_error(), Ref();
    if (found) return Ref::steal(found);
  }
  return {};
}

}  // namespace

Ref current(const Entry& e) noexcept {
  if (e.cls) return class_attribute(e.cls, e.name);
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(e.dict, e.name, &found) < 0) clear_error();
  return Ref::steal(found);
}

namespace {

bool switch_holds(const Switch& s) noexcept {
  PyObject* value = nullptr;
  if (PyDict_GetItemRef(s.dict, s.key, &value) < 0) return clear_error(), false;
  Ref owned = Ref::steal(value);
  switch (s.expect) {
    case Expect::is_false: return value == Py_False;
    case Expect::is_true: return value == Py_True;
    case Expect::is_zero: return is_int_zero(value);
  }
  return false;
}

// vectorbt resolves its engine to numba: asked by name, or "auto" with
// vectorbt_rust known absent (its cache says False; None means the library
// would look again, possibly finding it).
bool numba_engine() noexcept {
  PyObject* engine = nullptr;
  if (PyDict_GetItemStringRef(g.vbt_settings, "engine", &engine) < 0) return clear_error(), false;
  Ref owned = Ref::steal(engine);
  auto is = [&](const char* text) {
    return engine && PyUnicode_CheckExact(engine) && PyUnicode_CompareWithASCIIString(engine, text) == 0;
  };
  if (is("numba")) return true;
  if (!is("auto")) return false;
  PyObject* status = nullptr;
  if (PyDict_GetItemStringRef(g.engine_globals, "_rust_status", &status) < 0) return clear_error(), false;
  Ref status_owned = Ref::steal(status);
  return status == Py_False;
}

bool default_errstate() noexcept {
  if (g.errstate_var == nullptr) return false;
  PyObject* value = nullptr;
  if (PyContextVar_Get(g.errstate_var, nullptr, &value) < 0) return clear_error(), false;
  Ref owned = Ref::steal(value);
  return value == g.errstate_default;
}

void verify() noexcept {
  unsigned mask = kAll & ~g.lost;
  for (const Entry& e : g.entries) {
    if (!(mask & e.paths)) continue;
    Ref now = current(e);
    if (now.get() != e.recorded) mask &= ~e.paths;
  }
  for (const Switch& s : g.switches)
    if ((mask & s.paths) && !switch_holds(s)) mask &= ~s.paths;
  // Not imported yet: a fresh import starts from the defaults (fresh_import_matches).
  if ((mask & kIndicators) && g.vectorbt) {
    bool same = g.vbt_settings != nullptr;
    for (const Setting& s : g.settings) {
      if (!same) break;
      PyObject* value = nullptr;
      if (PyDict_GetItemRef(s.dict, s.key, &value) < 0) clear_error();
      same = value == s.value;
      Py_XDECREF(value);
    }
    for (const SettingDict& d : g.setting_dicts) same = same && PyDict_GET_SIZE(d.dict) == d.size;
    if (!same || !numba_engine()) mask &= ~kIndicators;
  }
  g.mask = mask;
  g.dirty = false;
}

}  // namespace

// The paths' answers from the watched state, then what no watcher sees: the
// code and defaults of their functions and the lists in vectorbt's settings.
bool intact(unsigned path_bit) noexcept {
  if (g.dirty) verify();
  if (!(g.mask & path_bit)) return false;
  for (std::uint16_t i : g.functions_of[std::countr_zero(path_bit)]) {
    const Entry& e = g.entries[i];
    PyObject* f = e.recorded;
    if (PyFunction_GET_CODE(f) != e.code || PyFunction_GET_DEFAULTS(f) != e.defaults ||
        PyFunction_GET_KW_DEFAULTS(f) != e.kwdefaults)
      return false;
  }
  if (path_bit & kIndicators) {
    for (const SettingList& s : g.setting_lists) {
      Py_ssize_t n = PyList_GET_SIZE(s.list);
      if (n != PyTuple_GET_SIZE(s.items)) return false;
      for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(s.list, i) != PyTuple_GET_ITEM(s.items, i)) return false;
    }
  }
  return true;
}

bool kernel_state(Path path) noexcept {
  return !(g.lost & bit(path)) && default_fp_environment() && default_errstate() && intact(bit(path));
}

}  // namespace tavrin::libraries::detail
