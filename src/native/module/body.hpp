// The body of _compute_strength: one straight sequence of statements, each
// written once with its source line.
#pragma once

#include "frame/ref.hpp"

namespace tavrin {

// The statement that runs now. When a statement fails, its line is the one the
// entry function reports in the call's traceback entry.
class Body {
 public:
  template <class Statement>
  auto at(int line, Statement&& statement) {
    line_ = line;
    return statement();
  }
  int line() const noexcept { return line_; }

 private:
  int line_ = 0;
};

// Runs the body on bound arguments. On failure returns empty with the
// exception set and `failed_line` holding the failing statement's line.
Ref run_body(PyObject* df, PyObject* signal_window, int& failed_line) noexcept;

}  // namespace tavrin
