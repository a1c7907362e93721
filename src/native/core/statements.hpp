// The statements of the load and of the body, with their source lines, from
// statements.def.
#pragma once

#include <cstdint>

namespace tavrin {

enum class Stmt : std::uint8_t {
#define TAVRIN_STATEMENT(id, line, text) id,
#include "core/statements.def"
#undef TAVRIN_STATEMENT
};

inline constexpr int kStatementLine[] = {
#define TAVRIN_STATEMENT(id, line, text) line,
#include "core/statements.def"
#undef TAVRIN_STATEMENT
};

constexpr int line_of(Stmt s) { return kStatementLine[static_cast<int>(s)]; }

// Load failures outside any import are reported at the module's first line.
inline constexpr Stmt kModuleTop = Stmt::import_numpy;

}  // namespace tavrin
