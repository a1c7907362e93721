#include "libraries/libraries.hpp"

#include "core/names.hpp"
#include "core/strings.hpp"

#include <cstring>
#include <string>
#include <initializer_list>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

namespace tavrin::libraries {

namespace {

constexpr unsigned bit(Path p) { return 1u << static_cast<unsigned>(p); }
constexpr unsigned kIndicators = bit(Path::atr) | bit(Path::rsi) | bit(Path::macd);
constexpr unsigned kKernels = kIndicators | bit(Path::supertrend);
constexpr unsigned kAll = kKernels | bit(Path::table);

struct ReachRow {
  unsigned paths;
  const char* holder;
  const char* attribute;
};

namespace reach_paths {
constexpr unsigned atr = bit(Path::atr), rsi = bit(Path::rsi), macd = bit(Path::macd),
                   supertrend = bit(Path::supertrend);
constexpr ReachRow kReach[] = {
#define TAVRIN_REACH(paths, holder, attribute) {(paths), holder, attribute},
#include "libraries/reach.def"
#undef TAVRIN_REACH
};
}  // namespace reach_paths
using reach_paths::kReach;

// One reached callable as recorded at load. `dict` is the module's globals
// for a module holder; `cls` the class for a class holder.
struct Entry {
  unsigned paths = 0;
  PyObject* dict = nullptr;
  PyTypeObject* cls = nullptr;
  PyObject* name = nullptr;
  PyObject* recorded = nullptr;
  // For a function: what a patch could swap without rebinding the name.
  PyObject* code = nullptr;
  PyObject* defaults = nullptr;
  PyObject* kwdefaults = nullptr;
};

// A library switch that must hold the value the kernels were proven with.
enum class Expect : std::uint8_t { is_false, is_true, is_zero };
struct Switch {
  unsigned paths;
  PyObject* dict;
  PyObject* key;
  Expect expect;
};

// One value inside vectorbt's settings, as it was at load.
struct Setting {
  PyObject* dict;
  PyObject* key;
  PyObject* value;
};
struct SettingList {
  PyObject* list;
  PyObject* items;  // a tuple of the items at load
};

struct Indicator {
  PyObject* cls = nullptr;
  PyObject* run = nullptr;  // the function behind the run classmethod
};

struct Captured {
  Types types;
  bool proven = false;  // versions the kernels are proven against, callables found
  // numpy, pandas and pandas_ta proven and found, which is all that is known
  // while vectorbt is not loaded; vectorbt_done once its part was captured.
  bool base_proven = false;
  bool vectorbt_done = false;
  int vbt_release = -1;            // the installed vectorbt is 1.0.x: 1, 0, or -1 not read yet
  PyObject* rust_path = nullptr;   // sys.path as it was when vectorbt_rust was looked for
  bool rust_findable = true;
  Indicator vbt[3];     // atr, rsi, macd
  PyObject* supertrend = nullptr;
  PyObject* pandas_ta = nullptr;
  PyTypeObject* range_index = nullptr;
  PyObject* errstate_var = nullptr;      // numpy's error-state context variable
  PyObject* errstate_default = nullptr;  // its value in a fresh context
  std::vector<Entry> entries;
  std::vector<Switch> switches;
  std::vector<Setting> settings;
  std::vector<SettingList> setting_lists;
  PyObject* vbt_settings = nullptr;
  PyObject* engine_globals = nullptr;  // vectorbt._engine's, which caches Rust's availability
  unsigned lost = 0;                   // paths that failed at load, for good
  // Re-compared when a watched holder changes; the answer kept until then.
  bool dirty = true;
  unsigned mask = 0;
  unsigned base_mask = 0;  // the same without vectorbt's settings and engine
};
Captured g;

int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
  g.dirty = true;
  return 0;
}
int on_type_change(PyTypeObject*) noexcept {
  g.dirty = true;
  return 0;
}
int g_dict_watcher = -1, g_type_watcher = -1;

void watch_dict(PyObject* dict) noexcept {
  if (g_dict_watcher >= 0 && PyDict_Watch(g_dict_watcher, dict) < 0) PyErr_Clear();
}
void watch_type(PyTypeObject* type) noexcept {
  if (g_type_watcher < 0 || type->tp_mro == nullptr) return;
  PyObject* mro = type->tp_mro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if ((base->tp_flags & Py_TPFLAGS_HEAPTYPE) && PyType_Watch(g_type_watcher, reinterpret_cast<PyObject*>(base)) < 0)
      PyErr_Clear();
  }
}

Ref module_named(const char* name) noexcept {
  Ref m = Ref::steal(PyImport_ImportModule(name));
  PyErr_Clear();
  return m;
}

Ref lookup(PyObject* obj, std::initializer_list<const char*> path) noexcept {
  Ref at = Ref::borrow(obj);
  for (const char* name : path)
    if (!(at = Ref::steal(PyObject_GetAttrString(at.get(), name)))) break;
  PyErr_Clear();
  return at;
}

bool version_starts(PyObject* module, const char* attribute, const char* prefix) noexcept {
  Ref v = lookup(module, {attribute});
  if (!v || !PyUnicode_Check(v.get())) return false;
  const char* text = PyUnicode_AsUTF8(v.get());
  if (text == nullptr) return PyErr_Clear(), false;
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The attribute as the class's MRO holds it, unbound; a new reference or null.
Ref class_attribute(PyTypeObject* cls, PyObject* name) noexcept {
  PyObject* mro = cls->tp_mro;
  if (mro == nullptr) return {};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
    if (!dict) continue;
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict.get(), name, &found) < 0) return PyErr_Clear(), Ref();
    if (found) return Ref::steal(found);
  }
  return {};
}

Ref current(const Entry& e) noexcept {
  if (e.cls) return class_attribute(e.cls, e.name);
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(e.dict, e.name, &found) < 0) PyErr_Clear();
  return Ref::steal(found);
}

bool is_vectorbt_holder(const char* holder) noexcept {
  return std::strncmp(holder, "vectorbt", 8) == 0 && (holder[8] == '.' || holder[8] == ':' || holder[8] == 0);
}

// The rows held by vectorbt's modules, or all the others: those can be
// captured before vectorbt is imported, and importing it is what is avoided.
void capture_entries(bool vectorbt_rows) noexcept {
  for (const ReachRow& row : kReach) {
    if (is_vectorbt_holder(row.holder) != vectorbt_rows) continue;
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
      PyErr_Clear();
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

void add_switch(unsigned paths, PyObject* dict, const char* key, Expect expect) noexcept {
  PyObject* name = PyUnicode_InternFromString(key);
  if (!dict || !PyDict_Check(dict) || !name) {
    PyErr_Clear();
    g.lost |= paths;
    return;
  }
  watch_dict(dict);
  g.switches.push_back({paths, Py_NewRef(dict), name, expect});
}

void capture_switches() noexcept {
  auto globals_of = [](const char* name) -> PyObject* {
    Ref m = module_named(name);
    return m ? PyModule_GetDict(m.get()) : nullptr;  // modules live as long as sys.modules holds them
  };
  // pandas computes means with numba or bottleneck, or arithmetic with numexpr, when told to.
  constexpr unsigned kPandas = bit(Path::table) | bit(Path::supertrend);
  add_switch(kPandas, globals_of("pandas.core.util.numba_"), "GLOBAL_USE_NUMBA", Expect::is_false);
  add_switch(bit(Path::supertrend), globals_of("pandas.core.nanops"), "_USE_BOTTLENECK", Expect::is_false);
  add_switch(kPandas, globals_of("pandas.core.computation.expressions"), "USE_NUMEXPR", Expect::is_false);
  // Options: copy-on-write keeps a column handed to a library from changing
  // one the module holds; inf-as-missing changes every missing-value test.
  Ref config = module_named("pandas._config.config");
  Ref options = config ? lookup(config.get(), {"_global_config"}) : Ref();
  PyObject* mode = nullptr;
  if (options && PyDict_Check(options.get())) {
    if (PyDict_GetItemStringRef(options.get(), "mode", &mode) < 0) PyErr_Clear();
  }
  Ref mode_owned = Ref::steal(mode);
  add_switch(kAll, mode, "copy_on_write", Expect::is_true);
  add_switch(kAll, mode, "use_inf_as_na", Expect::is_false);
  // pandas_ta takes TA-Lib's ATR when TA-Lib is importable.
  if (Ref maps = module_named("pandas_ta.maps")) {
    Ref imports = lookup(maps.get(), {"Imports"});
    add_switch(bit(Path::supertrend), imports.get(), "talib", Expect::is_false);
  } else {
    g.lost |= bit(Path::supertrend);
  }
  // NUMBA_DISABLE_JIT: vectorbt's kernels then run as Python and warn.
  add_switch(kIndicators, globals_of("numba.core.config"), "DISABLE_JIT", Expect::is_zero);
}

bool switch_holds(const Switch& s) noexcept {
  PyObject* value = nullptr;
  if (PyDict_GetItemRef(s.dict, s.key, &value) < 0) return PyErr_Clear(), false;
  Ref owned = Ref::steal(value);
  switch (s.expect) {
    case Expect::is_false: return value == Py_False;
    case Expect::is_true: return value == Py_True;
    case Expect::is_zero:
      if (!value || !PyLong_CheckExact(value)) return false;
      return PyLong_AsLong(value) == 0;
  }
  return false;
}

// The settings the indicator runs read, each equal to vectorbt's own default
// at load; then recorded by identity, every dictionary among them watched.
constexpr const char* kSettings[] = {"engine", "numba", "caching", "config", "configured",
                                     "broadcasting", "array_wrapper", "datetime", "generic"};

bool record_setting_tree(PyObject* dict, int depth) noexcept {
  if (depth > 6) return false;
  watch_dict(dict);
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    g.settings.push_back({Py_NewRef(dict), Py_NewRef(key), Py_NewRef(value)});
    if (PyDict_Check(value) && !record_setting_tree(value, depth + 1)) return false;
    if (PyList_Check(value)) {
      Ref items = Ref::steal(PyList_AsTuple(value));
      if (!items) return PyErr_Clear(), false;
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
      PyErr_Clear();
    Ref now_owned = Ref::steal(now), initial_owned = Ref::steal(initial);
    int same = now && initial ? PyObject_RichCompareBool(now, initial, Py_EQ) : 0;
    if (same < 0) PyErr_Clear();
    if (same != 1) {
      g.lost |= kIndicators;
      return;
    }
    PyObject* name = PyUnicode_InternFromString(key);
    if (!name) return PyErr_Clear(), void(g.lost |= kIndicators);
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

// vectorbt resolves its engine to numba: asked by name, or "auto" with
// vectorbt_rust known absent (its cache says False; None means the library
// would look again, possibly finding it).
bool numba_engine() noexcept {
  PyObject* engine = nullptr;
  if (PyDict_GetItemStringRef(g.vbt_settings, "engine", &engine) < 0) return PyErr_Clear(), false;
  Ref owned = Ref::steal(engine);
  auto is = [&](const char* text) {
    return engine && PyUnicode_CheckExact(engine) && PyUnicode_CompareWithASCIIString(engine, text) == 0;
  };
  if (is("numba")) return true;
  if (!is("auto")) return false;
  PyObject* status = nullptr;
  if (PyDict_GetItemStringRef(g.engine_globals, "_rust_status", &status) < 0) return PyErr_Clear(), false;
  Ref status_owned = Ref::steal(status);
  return status == Py_False;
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
  if (!fresh || PyContext_Enter(fresh.get()) < 0) return PyErr_Clear(), void(g.lost |= kKernels);
  int got = PyContextVar_Get(var.get(), nullptr, &value);
  if (PyContext_Exit(fresh.get()) < 0 || got < 0 || value == nullptr) {
    PyErr_Clear();
    Py_XDECREF(value);
    g.lost |= kKernels;
    return;
  }
  g.errstate_var = var.release();
  g.errstate_default = value;
}

// Round to nearest, no flush-to-zero, no denormals-are-zero, every trap
// masked: the environment numpy and the kernels were compared in.
bool default_fp_environment() noexcept {
#if defined(__x86_64__)
  return (_mm_getcsr() & 0xFFC0u) == 0x1F80u;
#else
  return std::fegetround() == FE_TONEAREST;
#endif
}

bool default_errstate() noexcept {
  if (g.errstate_var == nullptr) return false;
  PyObject* value = nullptr;
  if (PyContextVar_Get(g.errstate_var, nullptr, &value) < 0) return PyErr_Clear(), false;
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
  g.base_mask = mask;
  if (mask & kIndicators) {
    bool same = g.vbt_settings != nullptr;
    for (const Setting& s : g.settings) {
      if (!same) break;
      PyObject* value = nullptr;
      if (PyDict_GetItemRef(s.dict, s.key, &value) < 0) PyErr_Clear();
      same = value == s.value;
      Py_XDECREF(value);
    }
    if (!same || !numba_engine()) mask &= ~kIndicators;
  }
  g.mask = mask;
  g.dirty = false;

}

// The paths' answers from the watched state, then what no watcher sees: the
// code and defaults of their functions and the lists in vectorbt's settings.
bool intact(unsigned path_bit, bool with_vectorbt = true) noexcept {
  if (g.dirty) verify();
  if (!((with_vectorbt ? g.mask : g.base_mask) & path_bit)) return false;
  for (const Entry& e : g.entries) {
    if (!(e.paths & path_bit) || e.code == nullptr) continue;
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
  return g.proven && default_fp_environment() && default_errstate() && intact(bit(path));
}

// Labels pandas_ta writes as attributes on its intermediate Series: on a
// Series whose index holds one, the write lands in that row instead.
constexpr const char* kAttributeLabels[] = {"category"};

bool index_takes_attribute_writes(PyObject* index) noexcept {
  if (g.range_index && Py_TYPE(index) == g.range_index) return false;
  // Numbers and datetimes never equal a string label.
  Ref dtype = Ref::steal(PyObject_GetAttrString(index, "dtype"));
  Ref kind = dtype ? Ref::steal(PyObject_GetAttrString(dtype.get(), "kind")) : Ref();
  if (!kind || !PyUnicode_Check(kind.get())) return PyErr_Clear(), true;
  if (PyUnicode_GET_LENGTH(kind.get()) == 1) {
    Py_UCS4 k = PyUnicode_READ_CHAR(kind.get(), 0);
    if (std::strchr("iufcbmM", static_cast<int>(k)) != nullptr && k != 0) return false;
  }
  for (const char* label : kAttributeLabels) {
    Ref text = Ref::steal(PyUnicode_FromString(label));
    if (!text) return PyErr_Clear(), true;
    int found = PySequence_Contains(index, text.get());
    if (found != 0) return PyErr_Clear(), true;
  }
  return false;
}

bool resolves_to(S alias, S attribute, PyObject* module, PyObject* member) noexcept {
  Ref found = names::peek(alias);
  if (!found || found.get() != module) return false;
  PyObject* got = nullptr;
  if (PyObject_GetOptionalAttr(found.get(), str(attribute), &got) < 0) return PyErr_Clear(), false;
  Ref owned = Ref::steal(got);
  return got == member;
}

// The function's code and defaults held to their load-time selves, found by
// identity each call, not through a holder.
bool record_function(PyObject* f, unsigned paths) noexcept {
  if (!PyFunction_Check(f)) return false;
  Entry e;
  e.paths = paths;
  e.recorded = Py_NewRef(f);
  e.code = Py_NewRef(PyFunction_GET_CODE(f));
  e.defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(f));
  e.kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(f));
  e.dict = PyDict_New();
  e.name = PyUnicode_InternFromString("f");
  if (!e.dict || !e.name || PyDict_SetItem(e.dict, e.name, f) < 0) return PyErr_Clear(), false;
  g.entries.push_back(e);
  return true;
}

}  // namespace

void capture_base(PyObject* numpy, PyObject* pandas, PyObject* pandas_ta) noexcept {
  if (g.types.numpy) return;
  Ref np_where = lookup(numpy, {"where"}), np_empty = lookup(numpy, {"empty"}),
      ndarray = lookup(numpy, {"ndarray"}), series = lookup(pandas, {"Series"}),
      dataframe = lookup(pandas, {"DataFrame"}), range_index = lookup(pandas, {"RangeIndex"});
  auto is_type = [](const Ref& r) { return r && PyType_Check(r.get()); };
  if (!np_where || !np_empty || !is_type(ndarray) || !is_type(series) || !is_type(dataframe))
    return;
  if (g_dict_watcher < 0 && (g_dict_watcher = PyDict_AddWatcher(on_dict_change)) < 0) PyErr_Clear();
  if (g_type_watcher < 0 && (g_type_watcher = PyType_AddWatcher(on_type_change)) < 0) PyErr_Clear();
  if (g_dict_watcher < 0 || g_type_watcher < 0) g.lost = kAll;
  g.types.numpy = Py_NewRef(numpy);
  g.types.pandas = Py_NewRef(pandas);
  g.types.np_where = np_where.release();
  g.types.np_empty = np_empty.release();
  g.types.ndarray = reinterpret_cast<PyTypeObject*>(ndarray.release());
  g.types.series = reinterpret_cast<PyTypeObject*>(series.release());
  g.types.dataframe = reinterpret_cast<PyTypeObject*>(dataframe.release());
  if (is_type(range_index)) g.range_index = reinterpret_cast<PyTypeObject*>(range_index.release());
  capture_switches();

  // The kernels are proven against exactly these versions (vectorbt's below).
  if (!version_starts(numpy, "__version__", "2.2.") || !version_starts(pandas, "__version__", "2.3.") ||
      !version_starts(pandas_ta, "version", "0.4.71b0"))
    return;
  Ref supertrend = lookup(pandas_ta, {"supertrend"});
  if (!supertrend || !PyFunction_Check(supertrend.get())) return;
  g.supertrend = supertrend.release();
  g.pandas_ta = Py_NewRef(pandas_ta);
  capture_errstate(numpy);
  capture_entries(false);
  if (!record_function(g.supertrend, bit(Path::supertrend))) return;
  g.dirty = true;
  g.base_proven = true;
}

void capture(PyObject* numpy, PyObject* pandas, PyObject* vectorbt, PyObject* pandas_ta) noexcept {
  capture_base(numpy, pandas, pandas_ta);
  if (g.vectorbt_done || !g.types.numpy) return;
  g.vectorbt_done = true;
  if (!g.base_proven || !version_starts(vectorbt, "__version__", "1.0.")) return;
  const char* names[] = {"ATR", "RSI", "MACD"};
  for (int i = 0; i < 3; ++i) {
    Ref cls = lookup(vectorbt, {names[i]});
    Ref run = lookup(vectorbt, {names[i], "run", "__func__"});
    if (!cls || !run) return;
    g.vbt[i] = {cls.release(), run.release()};
  }
  capture_vbt_settings(vectorbt);
  capture_entries(true);
  // The callables the statements look up are held to their load-time selves
  // too: the code and defaults of each run.
  for (int i = 0; i < 3; ++i)
    if (!record_function(g.vbt[i].run, bit(static_cast<Path>(i)))) return;
  g.dirty = true;
  g.proven = true;
}

const Types& types() noexcept { return g.types; }

bool may_hold_natively(PyObject* df) noexcept {
  if (!g.types.dataframe || Py_TYPE(df) != g.types.dataframe || !default_fp_environment())
    return false;
  return intact(bit(Path::table));
}

// vectorbt finds out once whether vectorbt_rust is there, on the first
// indicator run that asks (and again after clear_engine_cache). The statement
// about to run one asks the same way first, so that its answer is known.
void resolve_rust_availability() noexcept {
  if (!g.engine_globals) return;
  PyObject* status = nullptr;
  if (PyDict_GetItemStringRef(g.engine_globals, "_rust_status", &status) < 0) return PyErr_Clear();
  Ref owned = Ref::steal(status);
  if (status != Py_None) return;
  PyObject* ask = nullptr;
  if (PyDict_GetItemStringRef(g.engine_globals, "is_rust_available", &ask) < 0) return PyErr_Clear();
  Ref ask_owned = Ref::steal(ask);
  // Only vectorbt's own function, as recorded: anything else the library will call itself.
  bool genuine = false;
  for (const Entry& e : g.entries)
    genuine = genuine || (e.dict == g.engine_globals && e.recorded == ask && ask != nullptr);
  if (!genuine || PyFunction_GET_CODE(ask) == nullptr) return;
  Ref answer = Ref::steal(PyObject_CallNoArgs(ask));
  if (!answer) PyErr_Clear();
}

bool may_stand_in_for_vbt(Path path, PyObject* run) noexcept {
  const Indicator& ind = g.vbt[static_cast<int>(path)];
  if (g.proven) resolve_rust_availability();
  return kernel_state(path) && PyMethod_Check(run) && PyMethod_GET_FUNCTION(run) == ind.run &&
         PyMethod_GET_SELF(run) == ind.cls;
}

bool may_stand_in_for_supertrend(PyObject* supertrend, PyObject* index) noexcept {
  return supertrend == g.supertrend && kernel_state(Path::supertrend) &&
         !index_takes_attribute_writes(index);
}

bool may_score() noexcept {
  return g.types.numpy && default_fp_environment() && intact(bit(Path::table)) &&
         resolves_to(S::pd, S::Series, g.types.pandas, reinterpret_cast<PyObject*>(g.types.series)) &&
         resolves_to(S::np, S::where, g.types.numpy, g.types.np_where);
}

unsigned answers() noexcept {
  unsigned out = 0;
  for (int i = 0; i < 3; ++i) {
    Ref run = g.vbt[i].cls ? Ref::steal(PyMethod_New(g.vbt[i].run, g.vbt[i].cls)) : Ref();
    if (!run) PyErr_Clear();
    if (run && may_stand_in_for_vbt(static_cast<Path>(i), run.get())) out |= 1u << i;
  }
  if (g.supertrend && kernel_state(Path::supertrend)) out |= bit(Path::supertrend);
  if (g.types.numpy && default_fp_environment() && intact(bit(Path::table))) out |= bit(Path::table);
  return out;
}

namespace {

// vectorbt as an import now would load it: the installed release is one the
// kernels are proven against, and vectorbt_rust cannot be found, so that its
// "auto" engine would pick numba. The release is read once per process;
// vectorbt_rust is looked for again whenever sys.path has changed.
bool fresh_vectorbt_would_use_numba() noexcept {
  if (g.vbt_release < 0) {
    g.vbt_release = 0;
    Ref metadata = module_named("importlib.metadata");
    Ref version = metadata ? lookup(metadata.get(), {"version"}) : Ref();
    Ref name = Ref::steal(PyUnicode_FromString("vectorbt"));
    Ref v = version && name ? Ref::steal(PyObject_CallOneArg(version.get(), name.get())) : Ref();
    const char* text = v && PyUnicode_Check(v.get()) ? PyUnicode_AsUTF8(v.get()) : nullptr;
    if (text && std::strncmp(text, "1.0.", 4) == 0) g.vbt_release = 1;
    PyErr_Clear();
  }
  if (g.vbt_release != 1) return false;
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (!path || !PyList_Check(path)) return false;
  Ref now = Ref::steal(PyList_AsTuple(path));
  if (!now) return PyErr_Clear(), false;
  int same = g.rust_path ? PyObject_RichCompareBool(now.get(), g.rust_path, Py_EQ) : 0;
  if (same < 0) return PyErr_Clear(), false;
  if (!same) {
    Ref util = module_named("importlib.util");
    Ref find = util ? lookup(util.get(), {"find_spec"}) : Ref();
    Ref name = Ref::steal(PyUnicode_FromString("vectorbt_rust"));
    Ref spec = find && name ? Ref::steal(PyObject_CallOneArg(find.get(), name.get())) : Ref();
    PyErr_Clear();
    g.rust_findable = !spec || spec.get() != Py_None;
    Py_XSETREF(g.rust_path, now.release());
  }
  return !g.rust_findable;
}

bool vectorbt_imported() noexcept {
  int found = PyMapping_HasKeyStringWithError(PyImport_GetModuleDict(), "vectorbt");
  if (found < 0) PyErr_Clear();
  return found != 0;
}

// module.<name> is `member`, as a statement looking it up would find it.
bool holds(PyObject* module, const char* name, PyObject* member) noexcept {
  PyObject* got = nullptr;
  if (PyObject_GetOptionalAttrString(module, name, &got) < 0) return PyErr_Clear(), false;
  Ref owned = Ref::steal(got);
  return got == member;
}

}  // namespace

void capture_unloaded(PyObject* numpy, PyObject* pandas, PyObject* pandas_ta) noexcept {
  capture_base(numpy, pandas, pandas_ta);
}

bool may_stand_in_unloaded(PyObject* index) noexcept {
  if (!g.base_proven || vectorbt_imported() || !default_fp_environment() || !default_errstate())
    return false;
  // What the module's statements would find through its aliases, loaded now.
  if (!holds(g.pandas_ta, "supertrend", g.supertrend) ||
      !holds(g.types.numpy, "where", g.types.np_where) ||
      !holds(g.types.pandas, "Series", reinterpret_cast<PyObject*>(g.types.series)))
    return false;
  for (Path path : {Path::atr, Path::rsi, Path::macd, Path::supertrend, Path::table})
    if (!intact(bit(path), /*with_vectorbt=*/false)) return false;
  return fresh_vectorbt_would_use_numba() && !index_takes_attribute_writes(index);
}

}  // namespace tavrin::libraries
