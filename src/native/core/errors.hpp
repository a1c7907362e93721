// Dropping an exception the code has an answer for.
#pragma once

#include <Python.h>

namespace tavrin {

// PyErr_Clear for an exception whose only meaning here is "no": a lookup that
// found nothing, a comparison that could not be made, a check that stands
// aside. A KeyboardInterrupt is not such an answer: Ctrl-C arrived while
// Python code ran inside the check, and the interpreter has already taken
// the signal. It is cleared too (the check still stands aside), and the
// interrupt is delivered again, so the interpreter raises it at its next
// check of signals, as if Ctrl-C had come a moment later.
inline void clear_error() noexcept {
  const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
  PyErr_Clear();
  if (interrupted) PyErr_SetInterrupt();
}

}  // namespace tavrin
