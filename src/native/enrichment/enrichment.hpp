// The working copy, its required columns, and the indicator columns.
#pragma once

#include "frame/working_copy.hpp"
#include "module/body.hpp"

namespace tavrin::enrichment {

// df.copy(), then the five required columns in order; empty on failure.
frame::WorkingCopy working_copy(Body& body, PyObject* price_table) noexcept;

// ATR_14 and SMA_10 to SMA_200.
bool add_atr_and_averages(Body& body, frame::WorkingCopy& df) noexcept;
// Supertrend_14_1 and Supertrend_10_3.
bool add_supertrends(Body& body, frame::WorkingCopy& df) noexcept;
// RSI, RSI_Signal, MACD and MACD_Signal. `macd` receives the MACD result,
// which the call holds until it ends.
bool add_momentum(Body& body, frame::WorkingCopy& df, Ref& macd) noexcept;

}  // namespace tavrin::enrichment
