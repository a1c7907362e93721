// The working copy, with the columns the module adds held natively where no
// caller can tell the difference.
#pragma once

#include "frame/ref.hpp"
#include "frame/rolling.hpp"
#include "module/constants.hpp"

#include <array>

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
  // The added columns that may be held, in the order they are written.
  static constexpr std::array<S, 13> kHeld = {
      S::ATR_14, S::SMA_10, S::SMA_20, S::SMA_50, S::SMA_100, S::SMA_200,
      S::Supertrend_14_1, S::Supertrend_10_3, S::RSI, S::RSI_Signal, S::MACD,
      S::MACD_Signal, S::Technical_Strength};

  explicit WorkingCopy(Ref df) noexcept : df_(std::move(df)) {}

  PyObject* get() const noexcept { return df_.get(); }
  explicit operator bool() const noexcept { return bool(df_); }

  // Decides, once the required columns are known to be there, whether columns
  // may be held natively. Never fails: a doubt means "no".
  void decide_native() noexcept;
  bool native() const noexcept { return native_; }
  Py_ssize_t rows() const noexcept { return rows_; }
  PyObject* index() const noexcept { return index_.get(); }

  // df[name] = value, or held when `value` qualifies. 0, or -1 on error.
  int set(S name, PyObject* value) noexcept;
  // Holds a column this module made (rows() elements).
  void hold(S name, Column column) noexcept;
  // The column's values for native code: held, or read from the table when it
  // is a float64 numpy column there. Empty (no exception) otherwise.
  Column values(S name) noexcept;
  // df[name], the held values written first if need be.
  Ref column(S name) noexcept;
  // Writes every held column into the table, in writing order.
  int flush() noexcept;
  // Writes one held column into the table (nothing if it is not held).
  int write(S name) noexcept { return write(slot(name)); }

  // A new float64 array of rows() elements (numpy's), and its data; empty
  // with the exception set when it cannot be made.
  Column new_column(double*& data) noexcept;
  // The rolling mean of `values` over `window` rows, as a new column.
  Column rolling_mean(const ColumnView& values, Py_ssize_t window) noexcept;

 private:
  static int slot(S name) noexcept;
  int write(int slot) noexcept;
  Column from_series(PyObject* series) noexcept;

  Ref df_;
  Ref index_;
  Py_ssize_t rows_ = 0;
  bool native_ = false;
  std::array<Column, kHeld.size()> held_{};
};

}  // namespace tavrin::frame
