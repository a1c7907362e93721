// Process-wide state: one instance per process, created at load, never released.
#pragma once

#include "frame/ref.hpp"

#include <cstdint>

namespace tavrin::state {

inline PyObject* module = nullptr;          // set at the start of exec, emptied if it fails
inline std::int64_t owning_interpreter = -1;
inline PyObject* value_error = nullptr;     // the builtin ValueError as found at load
inline PyObject* builtins = nullptr;        // the builtins module
inline PyTypeObject* function_type = nullptr;
inline PyObject* code = nullptr;            // __code__ of _compute_strength

// The libraries as imported at load. Calls never use these directly: they look
// the aliases up at use. The fast paths compare what they find with these to
// know that the operations they stand in for are the libraries' own.
struct Libraries {
  PyObject* numpy = nullptr;
  PyObject* pandas = nullptr;
  PyObject* np_where = nullptr;
  PyObject* np_empty = nullptr;
  PyObject* ndarray = nullptr;
  PyObject* pd_series = nullptr;
  PyObject* pd_dataframe = nullptr;
  PyObject* pd_numba_flag = nullptr;  // pandas.core.util.numba_, which holds GLOBAL_USE_NUMBA
  PyObject* pd_using_cow = nullptr;   // pandas._config.using_copy_on_write
};
inline Libraries libs;

inline PyObject* namespace_dict() noexcept { return PyModule_GetDict(module); }

}  // namespace tavrin::state
