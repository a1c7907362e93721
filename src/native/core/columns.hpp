// The added columns of columns.def, and what is derived from them.
#pragma once

#include "core/strings.hpp"
#include "core/statements.hpp"

#include <array>
#include <cstddef>

namespace tavrin::columns {

enum class Reads : std::uint8_t { score, scale, signal, result };

struct Added {
  S name;
  Stmt written_by;
  Reads reads;
  int window;  // of a moving average of Close, else 0
};

inline constexpr Added kAdded[] = {
#define TAVRIN_COLUMN(name, statement, reads, window) \
  {S::name, Stmt::statement, Reads::reads, window},
#include "core/columns.def"
#undef TAVRIN_COLUMN
};

template <class Keep>
constexpr std::size_t count(Keep keep) {
  std::size_t n = 0;
  for (const Added& c : kAdded) n += keep(c) ? 1 : 0;
  return n;
}

template <std::size_t N, class Keep, class Take>
constexpr auto collect(Keep keep, Take take, std::size_t first = 0) {
  std::array<decltype(take(kAdded[0])), N> out{};
  std::size_t i = first;
  for (const Added& c : kAdded)
    if (keep(c)) out[i++] = take(c);
  return out;
}

inline constexpr auto kIsHeld = [](const Added& c) { return c.reads != Reads::result; };
inline constexpr auto kIsScored = [](const Added& c) { return c.reads == Reads::score; };
inline constexpr auto kIsAverage = [](const Added& c) { return c.window > 0; };
inline constexpr auto kName = [](const Added& c) { return c.name; };

// The columns the working copy may hold natively: every added column that
// some later statement reads.
inline constexpr auto kHeld = collect<count(kIsHeld)>(kIsHeld, kName);

// The columns the score terms read: Close, then the scored added columns.
inline constexpr auto kScored = [] {
  auto out = collect<count(kIsScored) + 1>(kIsScored, kName, 1);
  out[0] = S::Close;
  return out;
}();

// The moving averages of Close, in writing order.
struct Average {
  S name;
  int window;
};
inline constexpr auto kAverages = collect<count(kIsAverage)>(
    kIsAverage, [](const Added& c) { return Average{c.name, c.window}; });

constexpr int slot(const auto& table, S name) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i] == name) return static_cast<int>(i);
  return -1;
}

}  // namespace tavrin::columns
