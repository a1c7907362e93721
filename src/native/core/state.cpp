/*
 * Builds the process-wide strings, numbers and tuples from the tables in strings.hpp and
 * columns.def. Each object goes through ensure, so a load retried after a failure skips the filled
 * slots and resumes at the one that failed. Strings and numbers must exist first, because the
 * keyword tuples, the windows and the defaults are packed from them.
 */
#include "core/state.hpp"

#include "core/columns.hpp"

namespace tavrin::state {

namespace {

// In the order of the enum S, fixed strings before column names, so that an S value indexes its
// own text.
constexpr const char* kStringText[] = {
#define TAVRIN_TEXT(id, text) text,
    TAVRIN_STRINGS(TAVRIN_TEXT)
#undef TAVRIN_TEXT
#define TAVRIN_COLUMN(name, statement, reads, window) #name,
#include "core/columns.def"
#undef TAVRIN_COLUMN
};
// Catches a missing or extra entry, but not two that changed places.
static_assert(std::size(kStringText) == static_cast<std::size_t>(S::count_));

constexpr const char kSubclassNote[] =
    "This function refuses subclasses of built-in types (such as bool for int) "
    "for a parameter annotated with a built-in type. That is stricter than the "
    "usual reading of type hints; build the module with "
    "TAVRIN_ACCEPT_INT_SUBCLASSES=ON to accept them.";

// Every moving-average window is one of the integer constants.
static_assert([] {
  for (const columns::Average& a : columns::kAverages)
    if (int_constant(a.window) == N::count_) return false;
  return true;
}());

}  // namespace

int create_constants() noexcept {
  for (int i = 0; i < static_cast<int>(S::count_); ++i)
    if (ensure(strings[i], [&] { return PyUnicode_InternFromString(kStringText[i]); }) < 0)
      return -1;
  if (ensure(subclass_note, [] { return PyUnicode_FromString(kSubclassNote); }) < 0) return -1;
  for (int i = 0; i < static_cast<int>(N::count_); ++i) {
    // The value table holds only doubles, so the flag picks the Python type: i14 becomes the int
    // 14, f1_0 the float 1.0.
    auto make = [&] {
      return kNumberIsInt[i] ? PyLong_FromLong(static_cast<long>(kNumberValue[i]))
                             : PyFloat_FromDouble(kNumberValue[i]);
    };
    if (ensure(numbers[i], make) < 0) return -1;
  }
  if (ensure(kw_window, [] { return PyTuple_Pack(1, str(S::window)); }) < 0 ||
      ensure(kw_supertrend, [] {
        return PyTuple_Pack(5, str(S::high), str(S::low), str(S::close), str(S::length),
                            str(S::multiplier));
      }) < 0 ||
      ensure(kw_index, [] { return PyTuple_Pack(1, str(S::index)); }) < 0)
    return -1;
  return ensure(nan, [] { return PyFloat_FromDouble(Py_NAN); });
}

int create_tuples() noexcept {
  auto make_windows = [] {
    constexpr auto& averages = columns::kAverages;
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(averages.size()));
    if (tuple == nullptr) return tuple;
    // PyTuple_SET_ITEM steals a reference, so each shared number gets a new one first.
    for (std::size_t i = 0; i < averages.size(); ++i)
      PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i),
                       Py_NewRef(num(int_constant(averages[i].window))));
    return tuple;
  };
  if (ensure(windows, make_windows) < 0) return -1;
  return ensure(defaults, [] { return PyTuple_Pack(1, num(N::i60)); });
}

}  // namespace tavrin::state
