// The capture: what the module found of numpy, pandas, vectorbt and
// pandas_ta at load (or a question found imported since), recorded once in
// `g`, every holder among it watched.
#include "libraries/held.hpp"

#include <string>

namespace tavrin::libraries {

namespace detail {

Captured g;

namespace {

bool within(const char* holder, const char* package) noexcept {
  std::size_t n = std::strlen(package);
  return std::strncmp(holder, package, n) == 0 && (holder[n] == '\0' || holder[n] == '.' || holder[n] == ':');
}

}  // namespace

// The rows whose holders can be found now without importing a library that
// has not been captured: numpy and pandas first, each library with its part.
void capture_entries() noexcept {
  for (std::size_t i = 0; i < std::size(kReach); ++i) {
    const ReachRow& row = kReach[i];
    if (g.rows_done[i] || (within(row.holder, "vectorbt") && !g.vectorbt) ||
        (within(row.holder, "pandas_ta") && !g.pandas_ta) ||
        (within(row.holder, "talib") && !g.talib))
      continue;
    g.rows_done[i] = true;
    Entry e;
    e.paths = row.paths;
    const char* colon = std::strchr(row.holder, ':');
    std::string module_name = colon ? std::string(row.holder, colon) : std::string(row.holder);
    Ref holder = module_named(module_name.c_str());
    if (holder && colon) {
      for (const char* part = colon + 1; holder && *part;) {
        const char* dot = std::strchr(part, '.');
        std::string piece = dot ? std::string(part, dot) : std::string(part);
        holder = lookup(holder.get(), {piece.c_str()});
        part = dot ? dot + 1 : part + piece.size();
      }
      if (holder && !PyType_Check(holder.get())) holder.reset();
    }
    e.name = PyUnicode_InternFromString(row.attribute);
    if (!holder || !e.name) {
      clear_error();
      g.lost |= row.paths;
      continue;
    }
    if (colon) {
      e.cls = reinterpret_cast<PyTypeObject*>(holder.release());
      watch_type(e.cls);
    } else {
      e.dict = Py_NewRef(PyModule_GetDict(holder.get()));
      watch_dict(e.dict);
    }
    Ref found = current(e);
    if (!found) {
      g.lost |= row.paths;
      continue;
    }
    if (PyFunction_Check(found.get())) {
      e.code = Py_NewRef(PyFunction_GET_CODE(found.get()));
      e.defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(found.get()));
      e.kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(found.get()));
    }
    e.recorded = found.release();
    g.entries.push_back(e);
  }
}

namespace {

void add_switch(unsigned paths, PyObject* dict, const char* key, Expect expect) noexcept {
  PyObject* name = PyUnicode_InternFromString(key);
  if (!dict || !PyDict_Check(dict) || !name) {
    clear_error();
    g.lost |= paths;
    return;
  }
  watch_dict(dict);
  g.switches.push_back({paths, Py_NewRef(dict), name, expect});
}

void capture_switches() noexcept {
  // pandas computes means with numba or bottleneck, or arithmetic with numexpr, when told to.
  constexpr unsigned kPandas = bit(Path::table) | kSupertrend;
  add_switch(kPandas, globals_of("pandas.core.util.numba_"), "GLOBAL_USE_NUMBA", Expect::is_false);
  add_switch(bit(Path::supertrend), globals_of("pandas.core.nanops"), "_USE_BOTTLENECK", Expect::is_false);
  add_switch(kPandas, globals_of("pandas.core.computation.expressions"), "USE_NUMEXPR", Expect::is_false);
  // Options: copy-on-write keeps a column handed to a library from changing
  // one the module holds; inf-as-missing changes every missing-value test.
  Ref config = module_named("pandas._config.config");
  Ref options = config ? lookup(config.get(), {"_global_config"}) : Ref();
  PyObject* mode = nullptr;  // kept: pandas_ta's part reads it again
  if (options && PyDict_Check(options.get())) {
    if (PyDict_GetItemStringRef(options.get(), "mode", &mode) < 0) clear_error();
  }
  g.pandas_mode = mode;
  add_switch(bit(Path::table), mode, "copy_on_write", Expect::is_true);
  add_switch(kAll, mode, "use_inf_as_na", Expect::is_false);
}

// The settings the indicator runs read, each equal to vectorbt's own default
// at load; then recorded by identity, every dictionary among them watched.
constexpr const char* kSettings[] = {"engine", "numba", "caching", "config", "configured",
                                     "broadcasting", "array_wrapper", "datetime", "generic"};

bool record_setting_tree(PyObject* dict, int depth) noexcept {
  if (depth > 6) return false;
  watch_dict(dict);
  g.setting_dicts.push_back({Py_NewRef(dict), PyDict_GET_SIZE(dict)});
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    g.settings.push_back({Py_NewRef(dict), Py_NewRef(key), Py_NewRef(value)});
    if (PyDict_Check(value) && !record_setting_tree(value, depth + 1)) return false;
    if (PyList_Check(value)) {
      Ref items = Ref::steal(PyList_AsTuple(value));
      if (!items) return clear_error(), false;
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        if (PyDict_Check(item) && !record_setting_tree(item, depth + 1)) return false;
      }
      g.setting_lists.push_back({Py_NewRef(value), items.release()});
    }
  }
  return true;
}

void capture_vbt_settings(PyObject* vectorbt) noexcept {
  Ref m = module_named("vectorbt._settings");
  Ref settings = m ? lookup(m.get(), {"settings"}) : Ref();
  Ref defaults = settings ? lookup(settings.get(), {"_reset_dct_"}) : Ref();
  Ref engine = module_named("vectorbt._engine");
  if (!settings || !PyDict_Check(settings.get()) || !defaults || !PyDict_Check(defaults.get()) ||
      !engine) {
    g.lost |= kIndicators;
    return;
  }
  (void)vectorbt;
  watch_dict(settings.get());
  for (const char* key : kSettings) {
    PyObject *now = nullptr, *initial = nullptr;
    if (PyDict_GetItemStringRef(settings.get(), key, &now) < 0 ||
        PyDict_GetItemStringRef(defaults.get(), key, &initial) < 0)
      clear_error();
    Ref now_owned = Ref::steal(now), initial_owned = Ref::steal(initial);
    int same = now && initial ? PyObject_RichCompareBool(now, initial, Py_EQ) : 0;
    if (same < 0) clear_error();
    if (same != 1) {
      g.lost |= kIndicators;
      return;
    }
    PyObject* name = PyUnicode_InternFromString(key);
    if (!name) return clear_error(), void(g.lost |= kIndicators);
    // The engine is read as vectorbt resolves it (numba_engine), not held to its default.
    if (std::strcmp(key, "engine") != 0)
      g.settings.push_back({Py_NewRef(settings.get()), name, Py_NewRef(now)});
    if (PyDict_Check(now) && !record_setting_tree(now, 0)) {
      g.lost |= kIndicators;
      return;
    }
  }
  g.vbt_settings = settings.release();
  g.engine_globals = Py_NewRef(PyModule_GetDict(engine.get()));
  watch_dict(g.engine_globals);
}

void capture_errstate(PyObject* numpy) noexcept {
  (void)numpy;
  Ref umath = module_named("numpy._core._multiarray_umath");
  Ref var = umath ? lookup(umath.get(), {"_extobj_contextvar"}) : Ref();
  if (!var || !PyContextVar_CheckExact(var.get())) {
    g.lost |= kKernels;
    return;
  }
  // The default value: what the variable gives in a context where nothing set it.
  Ref fresh = Ref::steal(PyContext_New());
  PyObject* value = nullptr;
  if (!fresh || PyContext_Enter(fresh.get()) < 0) return clear_error(), void(g.lost |= kKernels);
  int got = PyContextVar_Get(var.get(), nullptr, &value);
  if (PyContext_Exit(fresh.get()) < 0 || got < 0 || value == nullptr) {
    clear_error();
    Py_XDECREF(value);
    g.lost |= kKernels;
    return;
  }
  g.errstate_var = var.release();
  g.errstate_default = value;
}

}  // namespace

// A callable a statement looks up, held to its load-time self: found by
// identity, its code and defaults compared on every question.
void hold_function(PyObject* f, unsigned paths) noexcept {
  Entry e;
  e.paths = paths;
  e.recorded = Py_NewRef(f);
  e.code = Py_NewRef(PyFunction_GET_CODE(f));
  e.defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(f));
  e.kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(f));
  e.dict = PyDict_New();
  e.name = PyUnicode_InternFromString("f");
  if (!e.dict || !e.name || PyDict_SetItem(e.dict, e.name, f) < 0) {
    clear_error();
    g.lost |= paths;
    return;
  }
  g.entries.push_back(e);
}

void index_functions() noexcept {
  for (auto& list : g.functions_of) list.clear();
  for (std::size_t i = 0; i < g.entries.size(); ++i)
    for (unsigned p = 0; p < std::size(g.functions_of); ++p)
      if (g.entries[i].code && (g.entries[i].paths & (1u << p)))
        g.functions_of[p].push_back(static_cast<std::uint16_t>(i));
}

void capture_tables(PyObject* numpy, PyObject* pandas) noexcept {
  if (g.types.numpy) return;
  Ref np_where = lookup(numpy, {"where"}), np_empty = lookup(numpy, {"empty"}),
      ndarray = lookup(numpy, {"ndarray"}), series = lookup(pandas, {"Series"}),
      dataframe = lookup(pandas, {"DataFrame"}), range_index = lookup(pandas, {"RangeIndex"});
  auto is_type = [](const Ref& r) { return r && PyType_Check(r.get()); };
  if (!np_where || !np_empty || !is_type(ndarray) || !is_type(series) || !is_type(dataframe))
    return;
  if (!add_watchers()) g.lost = kAll;
  g.types.numpy = Py_NewRef(numpy);
  g.types.pandas = Py_NewRef(pandas);
  g.types.np_where = np_where.release();
  g.types.np_empty = np_empty.release();
  g.types.ndarray = reinterpret_cast<PyTypeObject*>(ndarray.release());
  g.types.series = reinterpret_cast<PyTypeObject*>(series.release());
  g.types.dataframe = reinterpret_cast<PyTypeObject*>(dataframe.release());
  if (is_type(range_index)) g.range_index = reinterpret_cast<PyTypeObject*>(range_index.release());
  capture_switches();
  // The kernels are proven against exactly these versions.
  if (!version_starts(numpy, "__version__", "2.2.") || !version_starts(pandas, "__version__", "2.3."))
    g.lost |= kKernels;
  capture_errstate(numpy);
  capture_entries();
  index_functions();
  g.dirty = true;
}

namespace {

void capture_pandas_ta(PyObject* pandas_ta) noexcept {
  if (g.pandas_ta || !g.types.numpy) return;
  g.pandas_ta = Py_NewRef(pandas_ta);
  g.pending &= ~bit(Path::supertrend);
  g.dirty = true;
  Ref supertrend = lookup(pandas_ta, {"supertrend"});
  if (!version_starts(pandas_ta, "version", "0.4.71b0") || !supertrend ||
      !PyFunction_Check(supertrend.get()) ||
      !(g.supertrend_name = PyUnicode_InternFromString("supertrend"))) {
    clear_error();
    g.lost |= kSupertrend;
    return;
  }
  g.supertrend = supertrend.release();
  hold_function(g.supertrend, kSupertrend);
  // pandas_ta takes TA-Lib's ATR when TA-Lib is importable: the one path or
  // the other, read on each question.
  Ref maps = module_named("pandas_ta.maps");
  Ref imports = maps ? lookup(maps.get(), {"Imports"}) : Ref();
  add_switch(bit(Path::supertrend), imports.get(), "talib", Expect::is_false);
  add_switch(bit(Path::talib), imports.get(), "talib", Expect::is_true);
  // pandas_ta turns copy-on-write on when imported and is proven so.
  add_switch(kSupertrend, g.pandas_mode, "copy_on_write", Expect::is_true);
  capture_talib_import();
  capture_entries();
  index_functions();
}

void capture_vectorbt(PyObject* vectorbt) noexcept {
  if (g.vectorbt || !g.types.numpy) return;
  g.vectorbt = Py_NewRef(vectorbt);
  g.pending &= ~kIndicators;
  g.dirty = true;
  if (!version_starts(vectorbt, "__version__", "1.0.") ||
      !(g.run_name = PyUnicode_InternFromString("run"))) {
    clear_error();
    g.lost |= kIndicators;
    return;
  }
  const char* names[] = {"ATR", "RSI", "MACD"};
  for (int i = 0; i < 3; ++i) {
    Ref cls = lookup(vectorbt, {names[i]});
    Ref run = lookup(vectorbt, {names[i], "run", "__func__"});
    PyObject* name = PyUnicode_InternFromString(names[i]);
    if (!cls || !run || !PyFunction_Check(run.get()) || !name) {
      clear_error();
      Py_XDECREF(name);
      g.lost |= kIndicators;
      return;
    }
    g.vbt[i] = {name, cls.release(), run.release()};
    hold_function(g.vbt[i].run, 1u << i);
  }
  // NUMBA_DISABLE_JIT: vectorbt's kernels then run as Python and warn.
  add_switch(kIndicators, globals_of("numba.core.config"), "DISABLE_JIT", Expect::is_zero);
  capture_vbt_settings(vectorbt);
  capture_entries();
  index_functions();
}

}  // namespace

// A library imported since the last question, by whoever imported it.
void adopt_imported() noexcept {
  auto imported = [](const char* name) {
    PyObject* m = nullptr;
    if (PyDict_GetItemStringRef(PyImport_GetModuleDict(), name, &m) < 0) clear_error();
    Ref owned = Ref::steal(m);
    return m && PyModule_Check(m) ? std::move(owned) : Ref();
  };
  if (g.pending & bit(Path::supertrend))
    if (Ref ta = imported("pandas_ta")) capture_pandas_ta(ta.get());
  if (g.pending & kIndicators)
    if (Ref vbt = imported("vectorbt")) capture_vectorbt(vbt.get());
}

}  // namespace detail

using namespace detail;

void capture(PyObject* numpy, PyObject* pandas, PyObject* vectorbt, PyObject* pandas_ta) noexcept {
  capture_tables(numpy, pandas);
  if (pandas_ta) capture_pandas_ta(pandas_ta);
  if (vectorbt) capture_vectorbt(vectorbt);
}

}  // namespace tavrin::libraries
