// The result frame, df[["Date", "Close", "Technical_Strength",
// "Technical_Strength_Signal"]], built straight from the working copy's blocks.
//
// Through pandas the last statements insert the two computed columns into the
// working copy (each insert copies its array and rebuilds the column index)
// and then select the four columns (an indexer, a new column index, a take
// over the blocks). When the working copy is a plain DataFrame that pandas
// alone has touched since its copy was made and that nothing outside the call
// can see, the frame that selection would return is known block by block:
// views of the Date and Close blocks sharing their copy-on-write references,
// one block for each computed column, the column index taken from the copy's,
// the copy's attrs and flags, and `_is_copy` naming the copy. Here it is made
// by the same pandas calls that selection makes for each of those parts, and
// nothing else.
#pragma once

#include "core/ref.hpp"
#include "frame/shape.hpp"
#include "frame/working_copy.hpp"

namespace tavrin::frame {

// `shape.close` checked to hold one value for each of the table's `rows`:
// false with the exception set when it does not.
bool close_fits(const Shape& shape, Py_ssize_t rows) noexcept;

// pandas.DatetimeIndex(df["Date"], name=shape.index_name): the index of a
// result whose dates were read from the caller's index into a zone. Empty
// with the exception set on failure.
Ref dates_index(WorkingCopy& df, const Shape& shape) noexcept;

class Result {
 public:
  // Whether the result can be built here, decided before the two computed
  // columns would be written to the working copy (their writes are left out
  // when it can). Never fails: a doubt means "no", with no exception.
  static Result plan(WorkingCopy& df) noexcept;
  Result() noexcept = default;
  explicit operator bool() const noexcept { return bool(date_.block); }

  // The result frame, from the two computed columns (each of the copy's rows,
  // arrays no one else holds), shaped as `shape` asks: the caller's Close in
  // a block of its own (a copy of it, as assigning it makes), no Date block
  // when the dates are the index, and the index given. Empty with the
  // exception set on failure.
  Ref build(WorkingCopy& df, const Column& scaled, const Column& signal,
            const Shape& shape = {}) noexcept;

 private:
  // Where a selected column of the working copy lives.
  struct Source {
    Ref block;           // its block
    Py_ssize_t loc = 0;  // its row in the block's values
    Ref label;           // its label as the copy's column index holds it
    bool view = true;    // a sliced view of the block, else a shallow copy of it
  };
  Source date_, close_;
  Ref manager_;       // the copy's BlockManager
  Ref columns_name_;  // the copy's column index name
  Py_ssize_t columns_ = 0;
};

}  // namespace tavrin::frame
