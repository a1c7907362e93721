/*
 * Resolves a name afresh on each call, so a rebound alias takes effect at its next use; an error
 * in either lookup ends the search, kept by global and dropped by peek.
 */
#include "core/names.hpp"

#include "core/errors.hpp"
#include "core/state.hpp"

namespace tavrin::names {

Ref global(S name) noexcept {
  PyObject* key = str(name);
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(state::namespace_dict(), key, &found) < 0) return {};
  if (found) return Ref::steal(found);
  if (PyObject_GetOptionalAttr(state::builtins, key, &found) < 0) return {};
  if (found) return Ref::steal(found);
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
  return {};
}

Ref peek(S name) noexcept {
  Ref found = global(name);
  if (!found) clear_error();
  return found;
}

}  // namespace tavrin::names
