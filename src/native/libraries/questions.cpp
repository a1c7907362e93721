// The questions: may a native path stand in, for each fast path and for a
// whole call, asked of what the statements would look up now.
#include "libraries/held.hpp"

#include "core/names.hpp"
#include "core/state.hpp"
#include "core/strings.hpp"

#include <utility>

namespace tavrin::libraries {

using namespace detail;

namespace {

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

const Types& types() noexcept { return g.types; }

bool may_hold_natively(PyObject* df) noexcept {
  if (!g.types.dataframe || Py_TYPE(df) != g.types.dataframe || !default_fp_environment())
    return false;
  return intact(bit(Path::table));
}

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
