// Process-wide state: the objects the load makes or finds and every call
// reads (the interned names and numbers are in strings.hpp; what the load
// learns of the libraries is in libraries/). One instance per process, created
// at load through ensure() and never released.
#pragma once

#include "core/ref.hpp"
#include "core/strings.hpp"

#include <cstdint>

namespace tavrin {

namespace state {

inline PyObject* nan = nullptr;            // float NaN, for lines a library left unset
inline PyObject* windows = nullptr;        // (10, 20, 50, 100, 200)
inline PyObject* defaults = nullptr;       // (60,)
inline PyObject* subclass_note = nullptr;
// Keyword-name tuples of the calls the body makes.
inline PyObject* kw_window = nullptr;      // ("window",)
inline PyObject* kw_supertrend = nullptr;  // ("high", "low", "close", "length", "multiplier")
inline PyObject* kw_index = nullptr;       // ("index",)

inline PyObject* module = nullptr;         // set at the start of exec, emptied if it fails
inline std::int64_t owning_interpreter = -1;
inline PyObject* value_error = nullptr;    // the builtin ValueError as found at load
inline PyObject* builtins = nullptr;       // the builtins module
inline PyTypeObject* function_type = nullptr;
inline PyObject* code = nullptr;           // __code__ of _compute_strength

inline PyObject* namespace_dict() noexcept { return PyModule_GetDict(module); }

// Makes a process-wide object once. A load that fails half way and is retried
// keeps what the first attempt made. 0, or -1 with the exception set.
template <class Make>
int ensure(PyObject*& slot, Make make) noexcept {
  if (slot == nullptr) slot = make();
  return slot ? 0 : -1;
}

// The strings, then the thirteen floats, then the ten integers, then the
// keyword tuples: the load's constants step.
int create_constants() noexcept;
// The windows and the defaults: made after ValueError is cached.
int create_tuples() noexcept;

}  // namespace state

}  // namespace tavrin
