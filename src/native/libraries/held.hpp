// What the libraries' home holds, shared by its files: the record of what
// was captured (capture.cpp), read again on each question (watch.cpp), and
// what a fresh import would find (fresh_import.cpp), by the questions
// (questions.cpp) and the TA-Lib path (talib.cpp). Private to libraries/.
#pragma once

#include "core/errors.hpp"
#include "libraries/libraries.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

namespace tavrin::libraries::detail {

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
inline constexpr ReachRow kReach[] = {
#define TAVRIN_REACH(paths, holder, attribute) {(paths), holder, attribute},
#include "libraries/reach.def"
#undef TAVRIN_REACH
};
}  // namespace reach_paths
using reach_paths::kReach;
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

// The one record, defined in capture.cpp.
extern Captured g;

// --- lookups that never raise -------------------------------------------------

inline Ref module_named(const char* name) noexcept {
  Ref m = Ref::steal(PyImport_ImportModule(name));
  clear_error();
  return m;
}

inline Ref lookup(PyObject* obj, std::initializer_list<const char*> path) noexcept {
  Ref at = Ref::borrow(obj);
  for (const char* name : path)
    if (!(at = Ref::steal(PyObject_GetAttrString(at.get(), name)))) break;
  clear_error();
  return at;
}

inline bool version_starts(PyObject* module, const char* attribute, const char* prefix) noexcept {
  Ref v = lookup(module, {attribute});
  if (!v || !PyUnicode_Check(v.get())) return false;
  const char* text = PyUnicode_AsUTF8(v.get());
  if (text == nullptr) return clear_error(), false;
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

inline PyObject* globals_of(const char* name) noexcept {
  Ref m = module_named(name);
  return m ? PyModule_GetDict(m.get()) : nullptr;  // modules live as long as sys.modules holds them
}

inline bool is_int_zero(PyObject* value) noexcept {
  if (!value || !PyLong_CheckExact(value)) return false;
  int overflow = 0;
  long v = PyLong_AsLongAndOverflow(value, &overflow);
  if (v == -1 && PyErr_Occurred()) clear_error();
  return !overflow && v == 0;
}

// --- capture.cpp ----------------------------------------------------------------

// numpy and pandas, their switches and options, the reach rows they hold.
void capture_tables(PyObject* numpy, PyObject* pandas) noexcept;
// pandas_ta or vectorbt, once imported by whoever imported it.
void adopt_imported() noexcept;
// The rows of reach.def whose holders can be found now, and the index of
// the functions among the entries (after any part adds entries).
void capture_entries() noexcept;
void index_functions() noexcept;
// A callable a statement looks up, held to its load-time self.
void hold_function(PyObject* f, unsigned paths) noexcept;

// --- watch.cpp ------------------------------------------------------------------

// The dictionary and type watchers, added once; false when either could not be.
bool add_watchers() noexcept;
void watch_dict(PyObject* dict) noexcept;
void watch_type(PyTypeObject* type) noexcept;
// What an entry's holder holds under its name now; a new reference or null.
Ref current(const Entry& e) noexcept;
// Round to nearest, no flush-to-zero, no denormals-are-zero, every trap
// masked: the environment numpy and the kernels were compared in.
inline bool default_fp_environment() noexcept {
#if defined(__x86_64__)
  return (_mm_getcsr() & 0xFFC0u) == 0x1F80u;
#else
  return std::fegetround() == FE_TONEAREST;
#endif
}
// The paths' answers from the watched state and what no watcher sees.
bool intact(unsigned path_bit) noexcept;
// The path's kernel may run in this state: not lost, the floating-point
// environment and numpy's error state the default ones, the path intact.
bool kernel_state(Path path) noexcept;

// --- fresh_import.cpp -----------------------------------------------------------

// What a fresh import of the path's library, not imported yet, would compute
// with is what the kernels were proven against.
bool fresh_import_matches(Path path) noexcept;

// --- talib.cpp ------------------------------------------------------------------

// What pandas_ta's atr runs for `from talib import ATR`, recorded with
// pandas_ta's part.
void capture_talib_import() noexcept;

}  // namespace tavrin::libraries::detail
