// The working copy, its required columns, and the indicator columns.
#pragma once

#include "core/runner.hpp"
#include "frame/working_copy.hpp"

namespace tavrin::enrichment {

// df.copy(), then the five required columns in order; empty on failure.
frame::WorkingCopy working_copy(Runner& body, PyObject* price_table) noexcept;

// ATR_14 and SMA_10 to SMA_200.
bool add_atr_and_averages(Runner& body, frame::WorkingCopy& df) noexcept;
// Supertrend_14_1 and Supertrend_10_3.
bool add_supertrends(Runner& body, frame::WorkingCopy& df) noexcept;
// RSI, RSI_Signal, MACD and MACD_Signal. `macd` receives the MACD result,
// which the call holds until it ends.
bool add_momentum(Runner& body, frame::WorkingCopy& df, Ref& macd) noexcept;

// Every indicator column by its kernel, for a call made without the module:
// the caller has asked libraries::kernels_serve, so no statement looks
// anything up, and the prices are fetched once. Declined when a kernel stands
// aside for this table (the working copy is then the caller's to drop).
Fast add_all_natively(frame::WorkingCopy& df) noexcept;

}  // namespace tavrin::enrichment
