// The module definition and its two load steps.
#include "core/state.hpp"
#include "core/statements.hpp"
#include "core/identity.hpp"
#include "core/ref.hpp"
#include "core/traceback.hpp"
#include "module/function.hpp"

#include <cstring>
#include <initializer_list>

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

// module.<dotted path>, or empty (no exception).
Ref lookup(PyObject* module, std::initializer_list<const char*> path) noexcept {
  Ref obj = Ref::borrow(module);
  for (const char* name : path) {
    if (!(obj = Ref::steal(PyObject_GetAttrString(obj.get(), name)))) break;
  }
  PyErr_Clear();
  return obj;
}

// An imported module by name, or empty (no exception).
Ref module_named(const char* name) noexcept {
  Ref m = Ref::steal(PyImport_ImportModule(name));
  PyErr_Clear();
  return m;
}

// What the fast paths compare against. A library without one of these only
// turns the fast paths off; it does not fail the load.
void remember_libraries(PyObject* numpy, PyObject* pandas) noexcept {
  Ref np_where = lookup(numpy, {"where"}), np_empty = lookup(numpy, {"empty"}),
      ndarray = lookup(numpy, {"ndarray"}), pd_series = lookup(pandas, {"Series"}),
      pd_dataframe = lookup(pandas, {"DataFrame"}),
      pd_numba_flag = module_named("pandas.core.util.numba_"), pd_using_cow;
  if (Ref config = module_named("pandas._config"))
    pd_using_cow = lookup(config.get(), {"using_copy_on_write"});
  bool complete = np_where && np_empty && pd_numba_flag && pd_using_cow && ndarray &&
                  PyType_Check(ndarray.get()) && pd_series && PyType_Check(pd_series.get()) &&
                  pd_dataframe && PyType_Check(pd_dataframe.get());
  if (!complete) return;
  auto& libs = state::libs;
  libs.numpy = Py_NewRef(numpy);
  libs.pandas = Py_NewRef(pandas);
  libs.np_where = np_where.release();
  libs.np_empty = np_empty.release();
  libs.ndarray = ndarray.release();
  libs.pd_series = pd_series.release();
  libs.pd_dataframe = pd_dataframe.release();
  libs.pd_numba_flag = pd_numba_flag.release();
  libs.pd_using_cow = pd_using_cow.release();
}

bool version_starts(PyObject* module, const char* attribute, const char* prefix) noexcept {
  Ref v = lookup(module, {attribute});
  if (!v || !PyUnicode_Check(v.get())) return false;
  const char* text = PyUnicode_AsUTF8(v.get());
  if (text == nullptr) return PyErr_Clear(), false;
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The indicator callables as loaded, for the kernels that stand in for them.
// The kernels are proven against exactly these versions; with any other, or
// with anything missing, every indicator goes to its library.
void remember_indicators(PyObject* numpy, PyObject* pandas, PyObject* vectorbt,
                         PyObject* pandas_ta) noexcept {
  auto& libs = state::libs;
  if (!libs.numpy) return;
  if (!version_starts(numpy, "__version__", "2.2.") ||
      !version_starts(pandas, "__version__", "2.3.") ||
      !version_starts(vectorbt, "__version__", "1.0.") ||
      !version_starts(pandas_ta, "version", "0.4.71b0"))
    return;
  auto indicator = [&](const char* name) {
    state::Libraries::Indicator ind;
    Ref cls = lookup(vectorbt, {name});
    Ref run = lookup(vectorbt, {name, "run", "__func__"});
    if (cls && run) ind = {cls.release(), run.release()};
    return ind;
  };
  libs.vbt_atr = indicator("ATR");
  libs.vbt_rsi = indicator("RSI");
  libs.vbt_macd = indicator("MACD");
  Ref supertrend = lookup(pandas_ta, {"supertrend"});
  if (supertrend && PyFunction_Check(supertrend.get())) {
    libs.ta_supertrend_code = Py_NewRef(PyFunction_GET_CODE(supertrend.get()));
    libs.ta_supertrend_defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(supertrend.get()));
    libs.ta_supertrend = supertrend.release();
  }
  if (Ref m = module_named("vectorbt._settings")) libs.vbt_settings = lookup(m.get(), {"settings"}).release();
  if (Ref m = module_named("pandas_ta.maps")) libs.ta_imports = lookup(m.get(), {"Imports"}).release();
  libs.pd_nanops = module_named("pandas.core.nanops").release();
  if (Ref util = module_named("importlib.util")) {
    Ref find = lookup(util.get(), {"find_spec"});
    Ref name = Ref::steal(PyUnicode_FromString("vectorbt_rust"));
    Ref spec = find && name ? Ref::steal(PyObject_CallOneArg(find.get(), name.get())) : Ref();
    libs.vbt_rust_absent = spec.get() == Py_None;
    PyErr_Clear();
  }
  libs.kernels = libs.vbt_atr.run && libs.vbt_rsi.run && libs.vbt_macd.run && libs.ta_supertrend &&
                 libs.vbt_settings && libs.ta_imports && libs.pd_nanops && PyDict_Check(libs.ta_imports);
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
  if (state::libs.numpy == nullptr) {
    remember_libraries(imported[0].get(), imported[1].get());
    remember_indicators(imported[0].get(), imported[1].get(), imported[2].get(), imported[3].get());
  }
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
