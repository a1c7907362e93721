// The strength score, its scaling by ATR, the signal line and the result frame.
#pragma once

#include "module/body.hpp"

namespace tavrin::scoring {

// strength: 0.0 per row plus the fifteen terms, as a Series on df.index.
Ref score(Body& body, PyObject* df) noexcept;

// Technical_Strength, Technical_Strength_Signal, and the four-column result.
Ref finish(Body& body, PyObject* df, PyObject* strength, PyObject* signal_window) noexcept;

}  // namespace tavrin::scoring
