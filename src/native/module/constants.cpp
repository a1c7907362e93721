/*
 * Creates the string, number and tuple objects the module shares, and keeps them in static slots
 * that str() and num() index by enum value. Both functions fill a slot only while it is null and
 * stop at the first failure with -1, so calling them again resumes where they stopped. create()
 * has to succeed before create_tuples(), whose tuples are packed from the number slots.
 */
#include "module/constants.hpp"

namespace tavrin::constants {

PyObject* strings[static_cast<int>(S::count_)];
PyObject* numbers[static_cast<int>(N::count_)];
PyObject* nan;
PyObject* windows;
PyObject* defaults;
PyObject* subclass_note;
PyObject* kw_window;
PyObject* kw_supertrend;
PyObject* kw_index;

namespace {

// Expanded from the same list as enum S, so entry i is the text of the enumerator with value i.
constexpr const char* kStringText[] = {
#define TAVRIN_TEXT(id, text) text,
    TAVRIN_STRINGS(TAVRIN_TEXT)
#undef TAVRIN_TEXT
};

constexpr bool kNumberIsInt[] = {
#define TAVRIN_KIND(id, value, is_int) is_int,
    TAVRIN_NUMBERS(TAVRIN_KIND)
#undef TAVRIN_KIND
};

constexpr const char kSubclassNote[] =
    "This function refuses subclasses of built-in types (such as bool for int) "
    "for a parameter annotated with a built-in type. That is stricter than the "
    "usual reading of type hints; build the module with "
    "TAVRIN_ACCEPT_INT_SUBCLASSES=ON to accept them.";

// Constants live for the life of the process. A load that fails half way and is
// retried keeps what the first attempt made.
template <class Make>
int ensure(PyObject*& slot, Make make) noexcept {
  if (slot == nullptr) slot = make();
  return slot ? 0 : -1;
}

}  // namespace

int create() noexcept {
  for (int i = 0; i < static_cast<int>(S::count_); ++i)
    if (ensure(strings[i], [&] { return PyUnicode_InternFromString(kStringText[i]); }) < 0) return -1;
  if (ensure(subclass_note, [] { return PyUnicode_FromString(kSubclassNote); }) < 0) return -1;
  for (int i = 0; i < static_cast<int>(N::count_); ++i) {
    // kNumberValue holds doubles throughout, so the kind flag decides the Python type: i60 becomes
    // the int 60, f0_5 the float 0.5.
    auto make = [&] {
      return kNumberIsInt[i] ? PyLong_FromLong(static_cast<long>(kNumberValue[i]))
                             : PyFloat_FromDouble(kNumberValue[i]);
    };
    if (ensure(numbers[i], make) < 0) return -1;
  }
  // The keyword tuples pack strings made by the first loop, so they must come after it.
  if (ensure(kw_window, [] { return PyTuple_Pack(1, str(S::window)); }) < 0) return -1;
  if (ensure(kw_supertrend, [] {
        return PyTuple_Pack(5, str(S::high), str(S::low), str(S::close), str(S::length),
                            str(S::multiplier));
      }) < 0)
    return -1;
  if (ensure(kw_index, [] { return PyTuple_Pack(1, str(S::index)); }) < 0) return -1;
  return ensure(nan, [] { return PyFloat_FromDouble(Py_NAN); });
}

int create_tuples() noexcept {
  if (ensure(windows, [] {
        return PyTuple_Pack(5, num(N::i10), num(N::i20), num(N::i50), num(N::i100), num(N::i200));
      }) < 0)
    return -1;
  return ensure(defaults, [] { return PyTuple_Pack(1, num(N::i60)); });
}

}  // namespace tavrin::constants
