// The module definition and its two load steps.
#include "core/state.hpp"
#include "core/statements.hpp"
#include "core/identity.hpp"
#include "core/ref.hpp"
#include "core/traceback.hpp"
#include "libraries/libraries.hpp"
#include "module/function.hpp"


namespace tavrin {

namespace {

// --- create ------------------------------------------------------------------

// module.__dict__[key] = spec.<attr>; a spec without the attribute is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* module, const char* attr, const char* key,
                        bool skip_none) noexcept {
  PyObject* value = nullptr;
  if (PyObject_GetOptionalAttrString(spec, attr, &value) < 0) return -1;
  if (value == nullptr) return 0;
  Ref owned = Ref::steal(value);
  if (skip_none && value == Py_None) return 0;
  return PyDict_SetItemString(PyModule_GetDict(module), key, value);
}

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1 && PyErr_Occurred()) return nullptr;
  if (state::owning_interpreter == -1) {
    state::owning_interpreter = id;
  } else if (state::owning_interpreter != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (state::module) return Py_NewRef(state::module);

  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  if (copy_spec_attribute(spec, module.get(), "loader", "__loader__", false) < 0 ||
      copy_spec_attribute(spec, module.get(), "origin", "__file__", false) < 0 ||
      copy_spec_attribute(spec, module.get(), "parent", "__package__", false) < 0 ||
      copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__", true) < 0)
    return nullptr;
  return module.release();
}

// --- exec --------------------------------------------------------------------

struct Library {
  S name;
  S alias;
  Stmt statement;
};
constexpr Library kLibraries[] = {
    {S::numpy, S::np, Stmt::import_numpy},
    {S::pandas, S::pd, Stmt::import_pandas},
    {S::vectorbt, S::vbt, Stmt::import_vectorbt},
    {S::pandas_ta, S::ta, Stmt::import_pandas_ta},
};

// True while the module table's entry is a module that is still being
// initialised (its spec says so): then the import system has to finish it.
bool still_initialising(PyObject* module) noexcept {
  Ref spec = Ref::steal(PyObject_GetAttr(module, str(S::spec_)));
  if (!spec) return PyErr_Clear(), false;
  Ref flag = Ref::steal(PyObject_GetAttr(spec.get(), str(S::initializing_)));
  if (!flag) return PyErr_Clear(), false;
  int truth = PyObject_IsTrue(flag.get());
  if (truth < 0) PyErr_Clear();
  return truth > 0;
}

Ref import_library(PyObject* name, PyObject* globals) noexcept {
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(PyImport_GetModuleDict(), name, &found) < 0) return {};
  Ref entry = Ref::steal(found);
  // None is the module table's mark for an import that must not happen; the
  // import system then raises ModuleNotFoundError, which fails the load.
  if (entry && entry.get() != Py_None && !still_initialising(entry.get())) return entry;
  return Ref::steal(PyImport_ImportModuleLevelObject(name, globals, nullptr, nullptr, 0));
}

int exec_steps(PyObject* module, int& line) noexcept {
  // 1. A module is loaded once per process.
  if (state::module) {
    if (state::module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module '" TAVRIN_MODULE "' has already been imported. Re-initialisation is "
                    "not supported.");
    return -1;
  }
  // 2. The module reference, its namespace and builtins.
  state::module = Py_NewRef(module);
  PyObject* ns = PyModule_GetDict(module);
  if (ns == nullptr) return -1;
  if (state::ensure(state::builtins, [] { return PyImport_ImportModule("builtins"); }) < 0)
    return -1;
  if (PyDict_SetItemString(ns, "__builtins__", state::builtins) < 0) return -1;
  // 3. The runtime must be the 3.13 the module was compiled for.
  unsigned long running = Py_Version >> 16;
  if (running != 0x030D) {
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  3, 13, identity::kFullName, "does not match", static_cast<int>(running >> 8),
                  static_cast<int>(running & 0xFF));
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0) return -1;
  }
  // 4. Constants.
  if (state::create_constants() < 0) return -1;
  // 5. The function type.
  line = line_of(kModuleTop);
  if (function::ensure_type() < 0) return -1;
  // 6. The module table.
  PyObject* present = nullptr;
  if (PyDict_SetDefaultRef(PyImport_GetModuleDict(), str(S::module_name), module, &present) < 0)
    return -1;
  Py_XDECREF(present);
  // 7. ValueError, the constant tuples and the code object.
  PyObject* value_error = nullptr;
  if (PyObject_GetOptionalAttr(state::builtins, str(S::ValueError), &value_error) < 0) return -1;
  if (value_error == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", str(S::ValueError));
    return -1;
  }
  Py_XSETREF(state::value_error, value_error);
  if (state::create_tuples() < 0 || function::ensure_code() < 0) return -1;
  // 8. The libraries, each bound as soon as it is imported.
  Ref imported[4];
  for (int i = 0; i < 4; ++i) {
    line = line_of(kLibraries[i].statement);
    imported[i] = import_library(str(kLibraries[i].name), ns);
    if (!imported[i] || PyDict_SetItem(ns, str(kLibraries[i].alias), imported[i].get()) < 0)
      return -1;
  }
  libraries::capture(imported[0].get(), imported[1].get(), imported[2].get(), imported[3].get());
  // 9. The function object.
  line = line_of(Stmt::signature);
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations || PyDict_SetItem(annotations.get(), str(S::df), str(S::ann_frame)) < 0 ||
      PyDict_SetItem(annotations.get(), str(S::signal_window), str(S::ann_int)) < 0 ||
      PyDict_SetItem(annotations.get(), str(S::return_), str(S::ann_frame)) < 0)
    return -1;
  Ref fn = function::create(annotations.get());
  if (!fn || PyDict_SetItem(ns, str(S::func_name), fn.get()) < 0) return -1;
  // 10. __test__.
  line = line_of(kModuleTop);
  Ref test = Ref::steal(PyDict_New());
  if (!test || PyDict_SetItem(ns, str(S::test_), test.get()) < 0) return -1;
  return 0;
}

int module_exec(PyObject* module) noexcept {
  int line = 0;
  if (exec_steps(module, line) == 0) return 0;
  if (line) traceback::add(traceback::kInit, line);
  // A later import starts again with a new module object.
  if (state::module == module) Py_CLEAR(state::module);
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    identity::kModule,
    nullptr,
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tavrin

PyMODINIT_FUNC PyInit__tavrin_formula(void) { return PyModuleDef_Init(&tavrin::module_def); }
