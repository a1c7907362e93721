// The module's one kind of traceback entry.
#pragma once

#include "core/identity.hpp"

namespace tavrin::traceback {

using identity::kFile;
inline constexpr const char* kCall = identity::kCallEntry;
inline constexpr const char* kInit = identity::kInitEntry;

// Adds one entry (kFile, `line`, `function`) to the exception being raised. The
// only place in the module that does so. If memory runs out while the entry is
// made, the memory error replaces the exception and no entry is added.
void add(const char* function, int line) noexcept;

}  // namespace tavrin::traceback
