// Name lookup at use for the library aliases.
#pragma once

#include "core/state.hpp"

namespace tavrin::names {

// The object bound to `name` now: the module namespace first, then the
// builtins module; NameError "name '...' is not defined" when in neither.
Ref global(S name) noexcept;

// The same lookup without raising: empty (and no exception) when the name is
// bound nowhere or the lookup itself fails.
Ref peek(S name) noexcept;

}  // namespace tavrin::names
