// The working copy: the one way the body reaches the table it works on.
#pragma once

#include "core/columns.hpp"
#include "core/ref.hpp"
#include "core/state.hpp"
#include "frame/rolling.hpp"

#include <array>
#include <initializer_list>

namespace tavrin::frame {

// A float64 column as native code reads it; `owner` keeps the memory alive.
struct Column {
  Ref owner;
  ColumnView view;
  explicit operator bool() const noexcept { return view.data != nullptr; }
};

// Writing an added column into a pandas table costs more than computing most
// of them. When the table is a plain DataFrame and a column's values are a
// float64 numpy array on the table's very index, storing it and reading it
// back gives the same values, so the column is kept here instead and written
// only if some later step needs the table to hold it (or never, when nothing
// reads it but native code). Everything else goes through pandas as written.
class WorkingCopy {
 public:
  // df.copy() of the caller's table; empty with the exception set on failure.
  static WorkingCopy copy_of(PyObject* price_table) noexcept;
  WorkingCopy() noexcept = default;  // no table: a failed step

  explicit operator bool() const noexcept { return bool(df_); }
  // The table itself, for the result frame built from its blocks.
  PyObject* table() const noexcept { return df_.get(); }
  // No column has been written into the table through pandas: its blocks are
  // still those the copy made.
  bool untouched() const noexcept { return !written_; }

  // Decides, once the required columns are known to be there, whether columns
  // may be held natively. Never fails: a doubt means "no".
  void decide_native() noexcept;
  bool native() const noexcept { return native_; }
  Py_ssize_t rows() const noexcept { return rows_; }
  // The index read when the native decision was made (native() only).
  PyObject* native_index() const noexcept { return index_.get(); }

  // name in df.columns, with `columns` fetched afresh: 1, 0, or -1 on error.
  int has_column(PyObject* name) noexcept;
  // df.<name>
  Ref attr(S name) noexcept;
  // df[name], the held values written first if need be.
  Ref column(S name) noexcept;
  // df[name] = value, or held when `value` qualifies. 0, or -1 on error.
  int set(S name, PyObject* value) noexcept;
  // df[name] = value for a name built at run time. 0, or -1 on error.
  int set(PyObject* name, PyObject* value) noexcept;
  // df[[names...]], those of them held written first.
  Ref select(const S* names, std::size_t count) noexcept;

  // Holds a column this module made (rows() elements).
  void hold(S name, Column column) noexcept;
  // The column's values for native code: held, or read from the table when it
  // is a float64 numpy column there. Empty (no exception) otherwise.
  Column values(S name) noexcept;
  // The values of a series fetched from the working copy, for a native
  // kernel: a plain float64 Series on the copy's very index, contiguous, and
  // that index not one of floats (some libraries slice those by label).
  // Empty (no exception) otherwise, and always when !native().
  Column series_values(PyObject* series) noexcept;
  // Drops the held columns that only `reader` reads, once it has read them:
  // no later statement needs them and nothing outside the call sees the
  // working copy, so they need not wait for the call's end.
  void release_read_by(columns::Reads reader) noexcept;
  // Writes every held column into the table, in writing order.
  int flush() noexcept;
  // Writes one held column into the table (nothing if it is not held, or not
  // a column that can be).
  int write(S name) noexcept { return write(slot(name)); }

  // A new float64 array of rows() elements (numpy's), and its data; empty
  // with the exception set when it cannot be made.
  Column new_column(double*& data) noexcept;
  // The rolling mean of `values` over `window` rows, as a new column.
  Column rolling_mean(const ColumnView& values, Py_ssize_t window) noexcept;

 private:
  explicit WorkingCopy(Ref df) noexcept : df_(std::move(df)) {}
  static int slot(S name) noexcept { return columns::slot(columns::kHeld, name); }
  int write(int slot) noexcept;
  Column from_series(PyObject* series) noexcept;
  // from_series() for a plain Series on the copy's very index.
  Column on_own_index(PyObject* series) noexcept;
  bool float_index() noexcept;

  Ref df_;
  Ref index_;
  Py_ssize_t rows_ = 0;
  bool native_ = false;
  bool written_ = false;
  int float_index_ = -1;  // not read yet: only a kernel asks
  std::array<Column, columns::kHeld.size()> held_{};
};

}  // namespace tavrin::frame
