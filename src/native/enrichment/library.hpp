// Whether an indicator statement may use its native kernel: the callable it
// looked up is the library's own, as loaded, of a version the kernels are
// proven against, and the library would take the code path they mirror.
#pragma once

#include "core/state.hpp"

namespace tavrin::enrichment::library {

// `run` is vectorbt's own run of `indicator` and vectorbt would compute with
// its numba kernels. Never fails: a doubt means "no".
bool genuine_vbt(PyObject* run, const state::Libraries::Indicator& indicator) noexcept;

// `supertrend` is pandas_ta's own, unchanged, and it would compute its ATR
// with pandas alone (no TA-Lib, no bottleneck). Never fails.
bool genuine_supertrend(PyObject* supertrend) noexcept;

}  // namespace tavrin::enrichment::library
