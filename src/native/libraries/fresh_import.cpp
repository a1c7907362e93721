// What a fresh import would find, for a caller that has not imported a
// library: its installed version, NUMBA_DISABLE_JIT, and whether
// vectorbt_rust or TA-Lib is findable on the import path.
#include "libraries/held.hpp"

#include <cstdlib>

namespace tavrin::libraries::detail {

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

}  // namespace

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

}  // namespace tavrin::libraries::detail
