// How the caller's result differs from the frame the body's last statement
// selects: what the public layer asks of the internal module's calls, so that
// the frame they build is the one the caller gets.
#pragma once

#include "core/ref.hpp"

namespace tavrin::frame {

struct Shape {
  // The caller's Close (a one-dimensional ndarray, one value a row): the
  // result gives it back, copied, in place of the float64 the call computed
  // on. Borrowed; null for Close as computed.
  PyObject* close = nullptr;
  // The dates are the caller's index: the result has no Date column.
  bool date_index = false;
  // With `date_index`: the result's index is a DatetimeIndex of the dates
  // read (in the zone they were read in), named `index_name` (borrowed).
  bool zone = false;
  PyObject* index_name = nullptr;
  // Score is missing where ATR_14 is (a row without an ATR scales to nothing).
  bool mask_score = false;
};

}  // namespace tavrin::frame
