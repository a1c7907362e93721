// The statement that runs now. Each body statement runs through at(), so the
// line of a failure is known where the failure is reported, and only there.
#pragma once

#include "core/statements.hpp"

namespace tavrin {

// What a fast path answers: it did the statement's work; it does not apply
// here (nothing done, no exception: the general path follows); or it applied
// and failed, with the exception set.
enum class Fast { taken, declined, failed };

// The fast path, and the general one when it declines. True on success.
template <class FastPath, class GeneralPath>
bool fast_or_general(FastPath&& fast, GeneralPath&& general) {
  switch (fast()) {
    case Fast::taken: return true;
    case Fast::failed: return false;
    case Fast::declined: break;
  }
  return general();
}

class Runner {
 public:
  template <class Statement>
  auto at(Stmt statement, Statement&& work) {
    current_ = statement;
    return work();
  }
  int line() const noexcept { return line_of(current_); }

 private:
  Stmt current_ = Stmt::signature;
};

}  // namespace tavrin
