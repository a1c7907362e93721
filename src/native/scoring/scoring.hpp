// The strength score, its scaling by ATR, the signal line and the result frame.
#pragma once

#include "frame/shape.hpp"
#include "frame/working_copy.hpp"
#include "core/runner.hpp"

namespace tavrin::scoring {

// The accumulator: a pandas Series on df.index, or the native scores when the
// single-pass kernel computed them (then `series` is empty until needed).
// With `terms` asked, `mask` holds each row's term mask (see mask_rows).
struct Strength {
  Ref series;
  frame::Column column;
  frame::Column mask;
  explicit operator bool() const noexcept { return series || column; }
};

// 0.0 per row plus the fifteen terms; with `terms`, also their mask.
Strength score(Runner& body, frame::WorkingCopy& df, bool terms = false) noexcept;

// Technical_Strength, Technical_Strength_Signal, and the four-column result;
// with `components`, Score (the unscaled score) and ATR_14 follow the four,
// and with `terms` (and `components`) Terms, the term mask, after them. The
// result is built as `shape` asks.
Ref finish(Runner& body, frame::WorkingCopy& df, Strength& strength, PyObject* signal_window,
           const frame::Shape& shape, bool components = false, bool terms = false) noexcept;

// The terms as (condition, added where it holds, added where not), in table
// order: the condition is the column name the terms are given under.
Ref term_table() noexcept;

// The score, Technical_Strength, the signal line and the result frame built
// from the working copy's blocks, all natively, for a call made without the
// module (after enrichment::add_all_natively). `outcome` says which: taken
// (the result), declined (empty, no exception: some step would go through
// pandas) or failed (empty, the exception set).
Ref finish_natively(frame::WorkingCopy& df, PyObject* signal_window, const frame::Shape& shape,
                    Fast& outcome) noexcept;

// Every indicator, the score, Technical_Strength and its signal in one pass
// over High, Low and Close, writing only the two result columns, and the
// result frame from the working copy's blocks: for a call whose every
// indicator statement the kernels would stand in for (the caller has asked
// the libraries' home) and which keeps no column in the working copy (no
// components). `outcome` as for finish_natively; declined when the prices or
// the table are outside the one pass's reach (some kernel's domain, a result
// that cannot be built from the blocks).
Ref fused(frame::WorkingCopy& df, PyObject* signal_window, const frame::Shape& shape,
          Fast& outcome) noexcept;

}  // namespace tavrin::scoring
