#include "libraries/libraries.hpp"

#include "core/errors.hpp"
#include "core/names.hpp"
#include "core/state.hpp"
#include "core/strings.hpp"
#include "kernels/talib_atr.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

namespace tavrin::libraries {

namespace {

constexpr unsigned bit(Path p) { return 1u << static_cast<unsigned>(p); }
constexpr std::size_t kPaths = static_cast<std::size_t>(Path::talib) + 1;
constexpr unsigned kIndicators = bit(Path::atr) | bit(Path::rsi) | bit(Path::macd);
// The Supertrend statement's two ways: pandas_ta's own ATR, or TA-Lib's.
constexpr unsigned kSupertrend = bit(Path::supertrend) | bit(Path::talib);
constexpr unsigned kKernels = kIndicators | kSupertrend;
constexpr unsigned kAll = kKernels | bit(Path::table);

struct ReachRow {
  unsigned paths;
  const char* holder;
  const char* attribute;
};

namespace reach_paths {
constexpr unsigned atr = bit(Path::atr), rsi = bit(Path::rsi), macd = bit(Path::macd),
                   supertrend = bit(Path::supertrend), table = bit(Path::table),
                   talib = bit(Path::talib);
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
struct SettingDict {
  PyObject* dict;
  Py_ssize_t size;  // a key added is read too: vectorbt passes them on as keywords
};
struct SettingList {
  PyObject* list;
  PyObject* items;  // a tuple of the items at load
};

struct Indicator {
  PyObject* name = nullptr;  // the class's name in vectorbt, interned
  PyObject* cls = nullptr;
  PyObject* run = nullptr;  // the function behind the run classmethod
};

struct Captured {
  Types types;
  PyObject* vectorbt = nullptr;   // the modules, once captured
  PyObject* pandas_ta = nullptr;
  Indicator vbt[3];               // atr, rsi, macd
  PyObject* supertrend = nullptr;
  // "run" and "supertrend", interned: what statement_callable looks up.
  PyObject* run_name = nullptr;
  PyObject* supertrend_name = nullptr;
  // The TA-Lib path: pandas_ta's atr, the __import__ its builtins held at
  // load, and TA-Lib once captured with its ATR and what that ATR closes over.
  PyObject* ta_atr = nullptr;
  PyObject* import_func = nullptr;
  PyObject* talib = nullptr;
  PyObject* talib_atr = nullptr;
  PyObject* talib_atr_cells = nullptr;  // a tuple of the closure's contents
  bool probing = false;                 // TA-Lib's ATR is being compared with the kernel
  PyObject* import_args[5] = {};        // "talib", atr's globals, None, ("ATR",), 0
  PyTypeObject* range_index = nullptr;
  PyObject* errstate_var = nullptr;      // numpy's error-state context variable
  PyObject* errstate_default = nullptr;  // its value in a fresh context
  std::vector<Entry> entries;
  // For each path, the entries that are functions: what intact() reads on
  // every question (rebuilt whenever a part adds entries).
  std::vector<std::uint16_t> functions_of[kPaths];
  std::vector<Switch> switches;
  std::vector<Setting> settings;
  std::vector<SettingDict> setting_dicts;
  std::vector<SettingList> setting_lists;
  PyObject* vbt_settings = nullptr;
  PyObject* engine_globals = nullptr;  // vectorbt._engine's, which caches Rust's availability
  unsigned lost = 0;                   // paths that failed at load, for good
  unsigned pending = kKernels;         // paths whose library is not captured (not imported) yet
  bool rows_done[std::size(kReach)] = {};
  // What a fresh import would find, for a caller that has not imported a
  // library: its installed version (read once) and whether an accelerator is
  // findable (read again whenever sys.path or sys.meta_path changes).
  int vbt_version_ok = -1, ta_version_ok = -1;
  PyObject* path_seen = nullptr;  // tuple(sys.path) + tuple(sys.meta_path) when last looked
  bool rust_absent = false, talib_absent = false;
  PyObject* pandas_mode = nullptr;  // pandas' "mode" options
  // Re-compared when a watched holder changes; the answer kept until then.
  bool dirty = true;
  unsigned mask = 0;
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

Ref module_named(const char* name) noexcept {
  Ref m = Ref::steal(PyImport_ImportModule(name));
  clear_error();
  return m;
}

Ref lookup(PyObject* obj, std::initializer_list<const char*> path) noexcept {
  Ref at = Ref::borrow(obj);
  for (const char* name : path)
    if (!(at = Ref::steal(PyObject_GetAttrString(at.get(), name)))) break;
  clear_error();
  return at;
}

bool version_starts(PyObject* module, const char* attribute, const char* prefix) noexcept {
  Ref v = lookup(module, {attribute});
  if (!v || !PyUnicode_Check(v.get())) return false;
  const char* text = PyUnicode_AsUTF8(v.get());
  if (text == nullptr) return clear_error(), false;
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
    if (PyDict_GetItemRef(dict.get(), name, &found) < 0) return clear_error(), Ref();
    if (found) return Ref::steal(found);
  }
  return {};
}

Ref current(const Entry& e) noexcept {
  if (e.cls) return class_attribute(e.cls, e.name);
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(e.dict, e.name, &found) < 0) clear_error();
  return Ref::steal(found);
}

bool within(const char* holder, const char* package) noexcept {
  std::size_t n = std::strlen(package);
  return std::strncmp(holder, package, n) == 0 && (holder[n] == '\0' || holder[n] == '.' || holder[n] == ':');
}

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

PyObject* globals_of(const char* name) noexcept {
  Ref m = module_named(name);
  return m ? PyModule_GetDict(m.get()) : nullptr;  // modules live as long as sys.modules holds them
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

bool is_int_zero(PyObject* value) noexcept {
  if (!value || !PyLong_CheckExact(value)) return false;
  int overflow = 0;
  long v = PyLong_AsLongAndOverflow(value, &overflow);
  if (v == -1 && PyErr_Occurred()) clear_error();
  return !overflow && v == 0;
}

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

// Labels pandas_ta writes as attributes on its intermediate Series: on a
// Series whose index holds one, the write lands in that row instead.
constexpr const char* kAttributeLabels[] = {"category"};

bool index_takes_attribute_writes(PyObject* index) noexcept {
  if (g.range_index && Py_TYPE(index) == g.range_index) return false;
  // Numbers and datetimes never equal a string label.
  Ref dtype = Ref::steal(PyObject_GetAttrString(index, "dtype"));
  Ref kind = dtype ? Ref::steal(PyObject_GetAttrString(dtype.get(), "kind")) : Ref();
  if (!kind || !PyUnicode_Check(kind.get())) return clear_error(), true;
  if (PyUnicode_GET_LENGTH(kind.get()) == 1) {
    Py_UCS4 k = PyUnicode_READ_CHAR(kind.get(), 0);
    if (std::strchr("iufcbmM", static_cast<int>(k)) != nullptr && k != 0) return false;
  }
  for (const char* label : kAttributeLabels) {
    Ref text = Ref::steal(PyUnicode_FromString(label));
    if (!text) return clear_error(), true;
    int found = PySequence_Contains(index, text.get());
    if (found != 0) return clear_error(), true;
  }
  return false;
}

bool resolves_to(S alias, S attribute, PyObject* module, PyObject* member) noexcept {
  Ref found = names::peek(alias);
  if (!found || found.get() != module) return false;
  PyObject* got = nullptr;
  if (PyObject_GetOptionalAttr(found.get(), str(attribute), &got) < 0) return clear_error(), false;
  Ref owned = Ref::steal(got);
  return got == member;
}

}  // namespace

namespace {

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
  if (g_dict_watcher < 0 && (g_dict_watcher = PyDict_AddWatcher(on_dict_change)) < 0) clear_error();
  if (g_type_watcher < 0 && (g_type_watcher = PyType_AddWatcher(on_type_change)) < 0) clear_error();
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
  // The kernels are proven against exactly these versions.
  if (!version_starts(numpy, "__version__", "2.2.") || !version_starts(pandas, "__version__", "2.3."))
    g.lost |= kKernels;
  capture_errstate(numpy);
  capture_entries();
  index_functions();
  g.dirty = true;
}

// What atr's `from talib import ATR` runs: the __import__ of its builtins,
// called with its globals, no locals, the fromlist ("ATR",) and level 0.
void capture_talib_import() noexcept {
  PyObject* globals = globals_of("pandas_ta.overlap.supertrend");
  PyObject* atr = nullptr;
  if (globals && PyDict_GetItemStringRef(globals, "atr", &atr) < 0) clear_error();
  Ref atr_owned = Ref::steal(atr);
  if (!atr || !PyFunction_Check(atr)) return void(g.lost |= bit(Path::talib));
  auto* fn = reinterpret_cast<PyFunctionObject*>(atr);
  PyObject* import_func = nullptr;
  if (!PyDict_Check(fn->func_builtins) ||
      PyDict_GetItemStringRef(fn->func_builtins, "__import__", &import_func) <= 0) {
    clear_error();
    return void(g.lost |= bit(Path::talib));
  }
  Ref import_owned = Ref::steal(import_func);
  // The interpreter's own __import__, not a wrapper installed at this moment.
  if (!PyCFunction_Check(import_func) ||
      std::strcmp(reinterpret_cast<PyCFunctionObject*>(import_func)->m_ml->ml_name, "__import__") != 0)
    return void(g.lost |= bit(Path::talib));
  Ref name = Ref::steal(PyUnicode_InternFromString("talib"));
  Ref attribute = Ref::steal(PyUnicode_InternFromString("ATR"));
  Ref fromlist = attribute ? Ref::steal(PyTuple_Pack(1, attribute.get())) : Ref();
  Ref level = Ref::steal(PyLong_FromLong(0));
  if (!name || !fromlist || !level) {
    clear_error();
    return void(g.lost |= bit(Path::talib));
  }
  g.import_args[0] = name.release();
  g.import_args[1] = Py_NewRef(fn->func_globals);
  g.import_args[2] = Py_None;
  g.import_args[3] = fromlist.release();
  g.import_args[4] = level.release();
  g.ta_atr = atr_owned.release();
  g.import_func = import_owned.release();
}

// Whether `atr` is the function talib's import made: the inner function of
// talib's own _wrapper, closed over the extension's ATR. Whatever else stands
// at talib.ATR (a test's or a user's patch) is not taken for the original.
bool is_talib_wrapper(PyObject* talib, PyObject* atr) noexcept {
  if (!atr || !PyFunction_Check(atr)) return false;
  PyObject* wrapper_maker = nullptr;
  if (PyDict_GetItemStringRef(PyModule_GetDict(talib), "_wrapper", &wrapper_maker) < 0) clear_error();
  Ref maker_owned = Ref::steal(wrapper_maker);
  if (!wrapper_maker || !PyFunction_Check(wrapper_maker)) return false;
  PyObject* consts = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(wrapper_maker))->co_consts;
  PyObject* code = PyFunction_GET_CODE(atr);
  bool made_there = false;
  for (Py_ssize_t i = 0; consts && i < PyTuple_GET_SIZE(consts); ++i)
    made_there |= PyTuple_GET_ITEM(consts, i) == code;
  PyObject* closure = PyFunction_GET_CLOSURE(atr);
  if (!made_there || !closure || PyTuple_GET_SIZE(closure) != 1) return false;
  PyObject* wrapped = PyCell_GET(PyTuple_GET_ITEM(closure, 0));
  if (!wrapped) return false;
  const char* type_name = Py_TYPE(wrapped)->tp_name;
  const char* suffix = "cython_function_or_method";
  std::size_t n = std::strlen(type_name), k = std::strlen(suffix);
  if (n < k || std::strcmp(type_name + n - k, suffix) != 0) return false;
  Ref module = lookup(wrapped, {"__module__"}), name = lookup(wrapped, {"__name__"});
  return module && name && PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "talib._ta_lib") == 0 &&
         PyUnicode_CompareWithASCIIString(name.get(), "ATR") == 0;
}

// The probe: TA-Lib's ATR and the kernel on tables that tell apart every
// way an ATR could plausibly differ from the one the walk was proven on. Each
// table has 64 bars of a bounded random walk (fixed seed), ranges of 0.5 to
// 2.5 units and gaps between bars wide enough for each of the three terms of
// the true range to win; the first three rows lack one price each (High,
// Low, Close: the ATR starts at row 3), rows 9 and 24 have High == Low, row
// 30 High below Low, row 40 no Close (the next range stands alone) and row 56
// no Low (the values after it are missing). It runs at the two lengths the
// module calls, where the first value (rows 13 and 17) and its window show,
// and on three scales: prices near 100; near 1e308 with ranges near 1e307,
// where an ATR that multiplies by length - 1 first overflows; and subnormal,
// where every rounding of the smoothing shows.
constexpr std::size_t kProbeRows = 64;
constexpr long kProbeLengths[] = {14, 10};
struct ProbeScale {
  double base, unit;
};
constexpr ProbeScale kProbeScales[] = {{100.0, 1.0}, {0.9e308, 1e307}, {1e-318, 1e-320}};

struct ProbeBars {
  double high[kProbeRows], low[kProbeRows], close[kProbeRows];
};

ProbeBars probe_bars(const ProbeScale& scale) noexcept {
  std::uint64_t seed = 0x9E3779B97F4A7C15u;
  auto uniform = [&seed] {  // xorshift64*, in [0, 1)
    seed ^= seed >> 12;
    seed ^= seed << 25;
    seed ^= seed >> 27;
    return static_cast<double>((seed * 0x2545F4914F6CDD1Du) >> 11) * 0x1.0p-53;
  };
  ProbeBars b;
  double walk = 0.0;
  for (std::size_t i = 0; i < kProbeRows; ++i) {
    walk += 3.0 * (uniform() - 0.5);
    if (std::fabs(walk) > 5.0) walk = std::copysign(10.0, walk) - walk;
    const double range = 0.5 + 2.0 * uniform(), above = uniform();
    const double close = scale.base + scale.unit * walk;
    b.close[i] = close;
    b.high[i] = close + scale.unit * range * above;
    b.low[i] = close - scale.unit * range * (1.0 - above);
  }
  const double missing = std::nan("");
  b.high[0] = missing;
  b.low[1] = missing;
  b.close[2] = missing;
  b.high[9] = b.low[9] = b.close[9];
  b.high[24] = b.low[24] = b.close[24];
  std::swap(b.high[30], b.low[30]);
  b.close[40] = missing;
  b.low[56] = missing;
  return b;
}

enum class Probe : std::uint8_t { agrees, differs, undecided, failed };

// A float64 Series of `n` values, as pandas_ta hands prices on.
Ref probe_series(const double* values, std::size_t n) noexcept {
  Ref size = Ref::steal(PyLong_FromSize_t(n));
  Ref array = size ? Ref::steal(PyObject_CallOneArg(g.types.np_empty, size.get())) : Ref();
  Py_buffer view;
  if (!array || PyObject_GetBuffer(array.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0)
    return {};
  bool fits = view.len == static_cast<Py_ssize_t>(n * sizeof(double));
  if (fits) std::memcpy(view.buf, values, n * sizeof(double));
  PyBuffer_Release(&view);
  if (!fits) return {};
  return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(g.types.series), array.get()));
}

// Whether `got` is what the wrapper answers for float64 Series: a Series on
// the first input's own index, its values float64 with exactly the bits of
// `want`.
bool same_series(PyObject* got, PyObject* index, const double* want, std::size_t n) noexcept {
  if (Py_TYPE(got) != g.types.series) return false;
  Ref got_index = lookup(got, {"index"});
  if (got_index.get() != index) return false;
  Ref values = Ref::steal(PyObject_CallMethod(got, "to_numpy", nullptr));
  Py_buffer view;
  if (!values || PyObject_GetBuffer(values.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
    return clear_error(), false;
  bool same = view.format && std::strcmp(view.format, "d") == 0 && view.itemsize == sizeof(double) &&
              view.len == static_cast<Py_ssize_t>(n * sizeof(double)) &&
              std::memcmp(view.buf, want, n * sizeof(double)) == 0;
  PyBuffer_Release(&view);
  return same;
}

// One call of `atr` as pandas_ta makes it, against the kernel.
Probe probe_once(PyObject* atr, const ProbeBars& b, long length, long unstable) noexcept {
  Ref high = probe_series(b.high, kProbeRows), low = probe_series(b.low, kProbeRows),
      close = probe_series(b.close, kProbeRows), period = Ref::steal(PyLong_FromLong(length));
  if (!high || !low || !close || !period) return clear_error(), Probe::undecided;
  PyObject* args[] = {high.get(), low.get(), close.get(), period.get()};
  Ref got = Ref::steal(PyObject_Vectorcall(atr, args, 4, nullptr));
  if (!got) {
    // A failure tells nothing of the values (TA-Lib shut down, say): asked
    // again at the next call. What is not an Exception is the caller's.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return Probe::failed;
    clear_error();
    return Probe::undecided;
  }
  Ref index = lookup(high.get(), {"index"});
  double want[kProbeRows];
  kernels::talib_atr(b.high, b.low, b.close, kProbeRows, length, unstable, want);
  const bool same = index && same_series(got.get(), index.get(), want, kProbeRows);
  if (PyErr_Occurred()) clear_error();
  return same ? Probe::agrees : Probe::differs;
}

// TA-Lib's unstable period for the ATR, as its own getter reads it, or -1.
long atr_unstable_period(PyObject* talib) noexcept {
  Ref getter = lookup(talib, {"get_unstable_period"});
  Ref name = Ref::steal(PyUnicode_FromString("ATR"));
  Ref got = getter && name ? Ref::steal(PyObject_CallOneArg(getter.get(), name.get())) : Ref();
  long period = got && PyLong_CheckExact(got.get()) ? PyLong_AsLong(got.get()) : -1;
  if (PyErr_Occurred()) clear_error(), period = -1;
  return period;
}

Probe probe(PyObject* atr, long unstable) noexcept {
  if (!g.types.series || !g.types.np_empty) return Probe::undecided;
  for (const ProbeScale& scale : kProbeScales) {
    const ProbeBars bars = probe_bars(scale);
    for (long length : kProbeLengths)
      if (Probe p = probe_once(atr, bars, length, unstable); p != Probe::agrees) return p;
  }
  return Probe::agrees;
}

// TA-Lib as pandas_ta's atr finds it: its ATR the wrapper talib puts around
// its extension's function, and that ATR the one the walk was proven on,
// shown on this machine by the probe (the release's version is not read: a
// release is trusted for what its ATR computes). A talib whose ATR is not
// that wrapper at the moment, or whose probe could not be run (an ATR that
// fails, an unstable period changed meanwhile), is not captured: the call
// leaves the line to pandas_ta, and the next one looks again. One whose ATR
// gives other bits is captured as lost: the library runs from then on.
// False, with the exception set, only for an exception that is not an
// Exception raised inside TA-Lib's ATR.
bool capture_talib(PyObject* talib) noexcept {
  if (g.talib || g.probing) return true;
  Ref atr = lookup(talib, {"ATR"});
  if (!is_talib_wrapper(talib, atr.get())) return true;
  const long unstable = atr_unstable_period(talib);
  if (unstable < 0) return true;
  g.probing = true;
  const Probe verdict = probe(atr.get(), unstable);
  g.probing = false;
  if (verdict == Probe::failed) return false;
  // Another thread may have captured it while the probe ran Python code.
  if (verdict == Probe::undecided || g.talib || atr_unstable_period(talib) != unstable) return true;
  g.talib = Py_NewRef(talib);
  g.pending &= ~bit(Path::talib);
  g.dirty = true;
  if (verdict != Probe::agrees) {
    g.lost |= bit(Path::talib);
    return true;
  }
  PyObject* closure = PyFunction_GET_CLOSURE(atr.get());
  Py_ssize_t cells = closure ? PyTuple_GET_SIZE(closure) : 0;
  Ref contents = Ref::steal(PyTuple_New(cells));
  for (Py_ssize_t i = 0; contents && i < cells; ++i) {
    PyObject* value = PyCell_Get(PyTuple_GET_ITEM(closure, i));
    if (!value) contents = Ref();
    else PyTuple_SET_ITEM(contents.get(), i, value);
  }
  if (!contents) {
    clear_error();
    g.lost |= bit(Path::talib);
    return true;
  }
  g.talib_atr_cells = contents.release();
  g.talib_atr = atr.release();
  hold_function(g.talib_atr, bit(Path::talib));
  capture_entries();
  index_functions();
  return true;
}

bool closure_holds(PyObject* f, PyObject* contents) noexcept {
  PyObject* closure = PyFunction_GET_CLOSURE(f);
  Py_ssize_t cells = closure ? PyTuple_GET_SIZE(closure) : 0;
  if (cells != PyTuple_GET_SIZE(contents)) return false;
  for (Py_ssize_t i = 0; i < cells; ++i)
    if (PyCell_GET(PyTuple_GET_ITEM(closure, i)) != PyTuple_GET_ITEM(contents, i)) return false;
  return true;
}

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

}  // namespace

void capture(PyObject* numpy, PyObject* pandas, PyObject* vectorbt, PyObject* pandas_ta) noexcept {
  capture_tables(numpy, pandas);
  if (pandas_ta) capture_pandas_ta(pandas_ta);
  if (vectorbt) capture_vectorbt(vectorbt);
}

int probe_talib_atr(PyObject* atr, long unstable) noexcept {
  switch (probe(atr, unstable)) {
    case Probe::agrees: return 1;
    case Probe::differs: return 0;
    case Probe::undecided: return -1;
    case Probe::failed: break;
  }
  return -2;
}

namespace {

// What a fresh import of a library not imported yet would compute with.
Ref call_in(const char* module, const char* function, const char* argument) noexcept {
  Ref m = module_named(module);
  Ref f = m ? lookup(m.get(), {function}) : Ref();
  Ref arg = Ref::steal(PyUnicode_FromString(argument));
  Ref out = f && arg ? Ref::steal(PyObject_CallOneArg(f.get(), arg.get())) : Ref();
  clear_error();
  return out;
}

int installed_version_starts(const char* distribution, const char* prefix) noexcept {
  Ref version = call_in("importlib.metadata", "version", distribution);
  if (!version || !PyUnicode_Check(version.get())) return 0;
  const char* text = PyUnicode_AsUTF8(version.get());
  if (text == nullptr) return clear_error(), 0;
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Where the import system looks, as a tuple: a change means a module absent
// before may be found now.
Ref import_places() noexcept {
  PyObject* path = PySys_GetObject("path");
  PyObject* meta = PySys_GetObject("meta_path");
  if (!path || !meta || !PyList_Check(path) || !PyList_Check(meta)) return {};
  Ref a = Ref::steal(PyList_AsTuple(path)), b = Ref::steal(PyList_AsTuple(meta));
  Ref both = a && b ? Ref::steal(PySequence_Concat(a.get(), b.get())) : Ref();
  if (!both) clear_error();
  return both;
}

bool same_places(PyObject* seen, PyObject* now) noexcept {
  if (!seen || PyTuple_GET_SIZE(seen) != PyTuple_GET_SIZE(now)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(now); ++i)
    if (PyTuple_GET_ITEM(seen, i) != PyTuple_GET_ITEM(now, i)) return false;
  return true;
}

bool fresh_import_matches(Path path) noexcept {
  Ref places = import_places();
  if (!places) return false;
  if (!same_places(g.path_seen, places.get())) {
    Ref rust = call_in("importlib.util", "find_spec", "vectorbt_rust");
    Ref talib = call_in("importlib.util", "find_spec", "talib");
    g.rust_absent = rust.get() == Py_None;
    g.talib_absent = talib.get() == Py_None;
    Py_XSETREF(g.path_seen, places.release());
  }
  if (path == Path::supertrend) {
    if (g.ta_version_ok < 0) g.ta_version_ok = installed_version_starts("pandas_ta", "0.4.71b0");
    return g.ta_version_ok == 1 && g.talib_absent;
  }
  if (g.vbt_version_ok < 0) g.vbt_version_ok = installed_version_starts("vectorbt", "1.0.");
  // numba reads the switch from the environment when it is first imported.
  PyObject* config = nullptr;
  if (PyDict_GetItemStringRef(PyImport_GetModuleDict(), "numba.core.config", &config) < 0) clear_error();
  Ref config_owned = Ref::steal(config);
  bool jit = true;
  if (config) {
    Ref flag = lookup(config, {"DISABLE_JIT"});
    jit = is_int_zero(flag.get());
  } else {
    const char* env = std::getenv("NUMBA_DISABLE_JIT");
    jit = env == nullptr || env[0] == '\0' || std::strcmp(env, "0") == 0;
  }
  return g.vbt_version_ok == 1 && jit && g.rust_absent;
}

}  // namespace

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
  if (PyDict_GetItemStringRef(g.engine_globals, "_rust_status", &status) < 0) return clear_error();
  Ref owned = Ref::steal(status);
  if (status != Py_None) return;
  PyObject* ask = nullptr;
  if (PyDict_GetItemStringRef(g.engine_globals, "is_rust_available", &ask) < 0) return clear_error();
  Ref ask_owned = Ref::steal(ask);
  // Only vectorbt's own function, as recorded: anything else the library will call itself.
  bool genuine = false;
  for (const Entry& e : g.entries)
    genuine = genuine || (e.dict == g.engine_globals && e.recorded == ask && ask != nullptr);
  if (!genuine || PyFunction_GET_CODE(ask) == nullptr) return;
  Ref answer = Ref::steal(PyObject_CallNoArgs(ask));
  if (!answer) clear_error();
}

namespace {

// `run` is vectorbt's own <Indicator>.run for the path: the function captured
// at load, bound to the class captured with it.
bool is_own_run(Path path, PyObject* run) noexcept {
  const Indicator& ind = g.vbt[static_cast<int>(path)];
  return PyMethod_Check(run) && PyMethod_GET_FUNCTION(run) == ind.run &&
         PyMethod_GET_SELF(run) == ind.cls;
}

// The one lookup of what a statement would call now: vbt.<Indicator>.run on
// the ATR, RSI and MACD paths, ta.supertrend on the Supertrend path, found
// without raising. `through_module`: by the module's alias, as the statement
// finds it, read only while the alias names the library as captured
// (anything else bound there might see the lookup, which the statement then
// makes itself); otherwise in the library as captured, for a caller without
// the module. Empty when the library is not captured or a lookup fails.
Ref statement_callable(Path path, bool through_module) noexcept {
  const bool supertrend = path == Path::supertrend;
  if (!supertrend && !(bit(path) & kIndicators)) return {};
  PyObject* library = supertrend ? g.pandas_ta : g.vectorbt;
  PyObject* name = supertrend ? g.supertrend_name : g.vbt[static_cast<int>(path)].name;
  if (!library || !name || (!supertrend && !g.run_name)) return {};
  if (through_module) {
    const S alias = supertrend ? S::ta : S::vbt;
    if (!state::module || !str(alias) || names::peek(alias).get() != library) return {};
  }
  Ref found = Ref::steal(PyObject_GetAttr(library, name));
  if (found && !supertrend) found = Ref::steal(PyObject_GetAttr(found.get(), g.run_name));
  if (!found) clear_error();
  return found;
}

// may_score() for a caller computing without the module: the table
// operations intact, and pandas.Series and numpy.where what the module's
// aliases would find, were it loaded now.
bool may_score_unloaded() noexcept {
  if (!may_stand_in(Path::table)) return false;
  // What the module's aliases np and pd would be, were it loaded now.
  auto holds = [](PyObject* module, const char* name, PyObject* member) {
    Ref now = lookup(module, {name});
    return now.get() == member;
  };
  return holds(g.types.pandas, "Series", reinterpret_cast<PyObject*>(g.types.series)) &&
         holds(g.types.numpy, "where", g.types.np_where);
}

}  // namespace

bool may_stand_in_for_vbt(Path path, PyObject* run) noexcept {
  if (g.vectorbt) resolve_rust_availability();
  return kernel_state(path) && is_own_run(path, run);
}

bool may_stand_in_for_supertrend(PyObject* supertrend, PyObject* index) noexcept {
  return supertrend == g.supertrend && kernel_state(Path::supertrend) &&
         !index_takes_attribute_writes(index);
}

bool may_walk_talib_atr(PyObject* supertrend, PyObject* index) noexcept {
  return supertrend == g.supertrend && g.ta_atr && kernel_state(Path::talib) &&
         !index_takes_attribute_writes(index);
}

bool talib_atr(Ref& atr) noexcept {
  atr = Ref();
  auto* fn = reinterpret_cast<PyFunctionObject*>(g.ta_atr);
  if (!fn) return true;
  // IMPORT_NAME calls the __import__ of the frame's builtins: one that is not
  // the one held at load may do anything, so the library calls it.
  PyObject* import_func = nullptr;
  if (PyDict_GetItemStringRef(fn->func_builtins, "__import__", &import_func) < 0) clear_error();
  Ref import_owned = Ref::steal(import_func);
  if (import_func == nullptr || import_func != g.import_func) return true;
  Ref talib = Ref::steal(PyObject_Vectorcall(import_func, g.import_args, 5, nullptr));
  if (!talib) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    clear_error();
    return true;
  }
  if (!PyModule_CheckExact(talib.get())) return true;
  if (!capture_talib(talib.get())) return false;
  if (talib.get() != g.talib || !g.talib_atr) return true;
  // IMPORT_FROM: the attribute, which an exact module finds in its dict.
  PyObject* found = nullptr;
  if (PyDict_GetItemStringRef(PyModule_GetDict(talib.get()), "ATR", &found) < 0) clear_error();
  Ref found_owned = Ref::steal(found);
  if (found != g.talib_atr || !closure_holds(found, g.talib_atr_cells) ||
      !kernel_state(Path::talib))
    return true;
  atr = std::move(found_owned);
  return true;
}

bool may_score() noexcept {
  // No module loaded, no namespace to find the aliases in.
  return state::module && g.types.numpy && default_fp_environment() && intact(bit(Path::table)) &&
         resolves_to(S::pd, S::Series, g.types.pandas, reinterpret_cast<PyObject*>(g.types.series)) &&
         resolves_to(S::np, S::where, g.types.numpy, g.types.np_where);
}

bool may_stand_in(Path path, PyObject* index) noexcept {
  if (!g.types.numpy) {
    Ref numpy = module_named("numpy"), pandas = numpy ? module_named("pandas") : Ref();
    if (!numpy || !pandas) return false;
    capture_tables(numpy.get(), pandas.get());
    if (!g.types.numpy) return false;
  }
  if (path == Path::table) return default_fp_environment() && intact(bit(Path::table));
  adopt_imported();
  const unsigned b = bit(path);
  if (g.pending & b) {
    if (!fresh_import_matches(path)) return false;
  } else if (b & kIndicators) {
    resolve_rust_availability();
  }
  if (!kernel_state(path)) return false;
  if (path == Path::supertrend) {
    if (index == nullptr || index_takes_attribute_writes(index)) return false;
    return !g.pandas_ta || statement_callable(Path::supertrend, false).get() == g.supertrend;
  }
  if (!g.vectorbt) return true;
  Ref run = statement_callable(path, false);
  return run && is_own_run(path, run.get());
}

bool kernels_serve(PyObject* index, bool unloaded) noexcept {
  if (unloaded) {
    bool ok = may_stand_in(Path::table);
    for (Path path : {Path::atr, Path::rsi, Path::macd, Path::supertrend})
      ok = ok && may_stand_in(path, index);
    return ok && may_score_unloaded();
  }
  // The statements' own questions, on what each would look up.
  if (!may_score()) return false;
  for (Path path : {Path::atr, Path::rsi, Path::macd}) {
    Ref run = statement_callable(path, true);
    if (!run || !may_stand_in_for_vbt(path, run.get())) return false;
  }
  Ref supertrend = statement_callable(Path::supertrend, true);
  return supertrend && may_stand_in_for_supertrend(supertrend.get(), index);
}

unsigned answers() noexcept {
  // A call made by the module looks its callables up through the module's
  // aliases; one made without it, in the libraries as captured.
  const bool loaded = state::module != nullptr;
  unsigned out = 0;
  for (Path path : {Path::atr, Path::rsi, Path::macd}) {
    Ref run = statement_callable(path, loaded);
    if (run && may_stand_in_for_vbt(path, run.get())) out |= bit(path);
  }
  // A call asks the Supertrend question once per line.
  Ref supertrend = statement_callable(Path::supertrend, loaded);
  const bool own = supertrend && supertrend.get() == g.supertrend;
  for (int line = 0; line < 2; ++line) {
    if (own && kernel_state(Path::supertrend)) out |= bit(Path::supertrend);
    if (own && g.ta_atr && kernel_state(Path::talib)) out |= bit(Path::talib);
  }
  if (!g.vectorbt)
    for (Path path : {Path::atr, Path::rsi, Path::macd})
      if (may_stand_in(path)) out |= bit(path);
  // The score's aliases live in the module's namespace; before the module is
  // loaded they are what its load would bind.
  if (g.types.numpy && (loaded ? may_score() : may_score_unloaded())) out |= bit(Path::table);
  return out;
}

}  // namespace tavrin::libraries
