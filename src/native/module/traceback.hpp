// The module's one kind of traceback entry.
#pragma once

namespace tavrin::traceback {

inline constexpr const char kFile[] = "tavrin_strength/_tavrin_formula";
inline constexpr const char kCall[] = "tavrin_strength._tavrin_formula._compute_strength";
inline constexpr const char kInit[] = "init tavrin_strength._tavrin_formula";

// Adds one entry (kFile, `line`, `function`) to the exception being raised. The
// only place in the module that does so. If memory runs out while the entry is
// made, the memory error replaces the exception and no entry is added.
void add(const char* function, int line) noexcept;

}  // namespace tavrin::traceback
