#include "core/traceback.hpp"

#include "core/ref.hpp"
#include "core/state.hpp"

#include <frameobject.h>

namespace tavrin::traceback {

void add(const char* function, int line) noexcept {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  // Every instruction of an empty code object maps to its first line, which is
  // where the traceback takes the line number from.
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kFile, function, line)));
  Ref globals = Ref::borrow(state::module ? state::namespace_dict() : nullptr);
  if (!globals) globals = Ref::steal(PyDict_New());
  Ref frame;
  if (code && globals)
    frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)));
  if (!frame) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
      Py_DECREF(raised);
      return;
    }
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return;
  }
  PyErr_SetRaisedException(raised);
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace tavrin::traceback
