// The module's own names, spelled once.
#pragma once

#define TAVRIN_PACKAGE "tavrin_strength"
#define TAVRIN_MODULE "_tavrin_formula"
#define TAVRIN_FUNCTION "_compute_strength"
#define TAVRIN_FULL_NAME TAVRIN_PACKAGE "." TAVRIN_MODULE

namespace tavrin::identity {

inline constexpr const char kModule[] = TAVRIN_MODULE;
inline constexpr const char kFullName[] = TAVRIN_FULL_NAME;
inline constexpr const char kFunction[] = TAVRIN_FUNCTION;
inline constexpr const char kFunctionType[] = TAVRIN_FULL_NAME ".native_function";
// The traceback entries' file, and their function names for a call and a load.
inline constexpr const char kFile[] = TAVRIN_PACKAGE "/" TAVRIN_MODULE;
inline constexpr const char kCallEntry[] = TAVRIN_FULL_NAME "." TAVRIN_FUNCTION;
inline constexpr const char kInitEntry[] = "init " TAVRIN_FULL_NAME;

}  // namespace tavrin::identity
