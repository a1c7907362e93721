/*
 * Moves added columns between native slots and the pandas table. decide_native() fixes the index
 * and row count against which later series are checked. set() then either copies a qualifying
 * series into its slot or empties the slot and assigns through pandas. Reads by native code look
 * in the slot first, while steps that need the table go through write(), which empties the slot as
 * it stores the column. A refusal to go native clears the Python error, but a failed write or
 * allocation leaves it set for the caller.
 */
#include "frame/working_copy.hpp"

#include "frame/buffer.hpp"
#include "frame/frame.hpp"
#include "core/errors.hpp"
#include "core/state.hpp"
#include "libraries/libraries.hpp"

#include <cstdint>

namespace tavrin::frame {

namespace {

// Compares by identity with True, so a merely truthy result counts as no, and so does a failed
// lookup, whose exception is cleared.
bool is_true_attr(PyObject* obj, const char* name) noexcept {
  Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
  if (!value) return clear_error(), false;
  return value.get() == Py_True;
}

}  // namespace

void WorkingCopy::decide_native() noexcept {
  native_ = false;
  if (!libraries::may_hold_natively(df_.get())) return;
  Ref columns = frame::attr(df_.get(), S::columns);
  if (!columns) return clear_error();
  Py_ssize_t ncols = PyObject_Length(columns.get());
  if (ncols < 0) return clear_error();
  // Held columns are found by name, which needs each name to mean one column. A count equal to the
  // limit still passes.
  if (ncols > libraries::kMaxColumnsHeld || !is_true_attr(columns.get(), "is_unique")) return;
  index_ = frame::attr(df_.get(), S::index);
  if (!index_) return clear_error();
  rows_ = PyObject_Length(index_.get());
  if (rows_ < 0) return clear_error();
  native_ = true;
}

WorkingCopy WorkingCopy::copy_of(PyObject* price_table) noexcept {
  return WorkingCopy(copy(price_table));
}

int WorkingCopy::has_column(PyObject* name) noexcept { return frame::has_column(df_.get(), name); }

Ref WorkingCopy::attr(S name) noexcept { return frame::attr(df_.get(), name); }

// The exact type tests turn subclasses away too. An empty result carries no exception, so callers
// can fall back to pandas.
Column WorkingCopy::from_series(PyObject* series) noexcept {
  Column c;
  if (Py_TYPE(series) != libraries::types().series) return c;
  Ref values = frame::attr(series, S::values);
  if (!values) {
    clear_error();
    return c;
  }
  // Extension arrays (masked, sparse, arrow) come back as their own types.
  if (Py_TYPE(values.get()) != libraries::types().ndarray) return c;
  DoubleBuffer buffer;
  // A column whose buffer cannot be read goes to pandas, which meets the
  // same fault again if there is one.
  if (!buffer.take(values.get(), rows_)) {
    clear_error();
    return c;
  }
  c.view = {buffer.data(), buffer.stride()};
  c.owner = std::move(values);  // the array keeps its memory while referenced
  return c;
}

// The index must be the same object, not an equal one: identity rules out realignment on
// assignment without comparing labels.
Column WorkingCopy::on_own_index(PyObject* series) noexcept {
  if (!native_ || Py_TYPE(series) != libraries::types().series)
    return {};
  Ref index = frame::attr(series, S::index);
  if (!index) return clear_error(), Column{};
  return index.get() == index_.get() ? from_series(series) : Column{};
}

int WorkingCopy::set(S name, PyObject* value) noexcept {
  int s = slot(name);
  if (s >= 0) {
    if (Column c = on_own_index(value)) {
      // Copied, as the table's own assignment copies: what the library
      // keeps of its result must not show through later.
      double* data = nullptr;
      Column copy = new_column(data);
      if (!copy) return -1;
      for (Py_ssize_t i = 0; i < rows_; ++i) data[i] = c.view.at(i);
      hold(name, std::move(copy));
      return 0;
    }
    // Without this, values() would go on returning the old column and a later flush() would write
    // it over the new one.
    held_[s] = Column{};
  }
  written_ = true;
  return set_column(df_.get(), str(name), value);
}

int WorkingCopy::set(PyObject* name, PyObject* value) noexcept {
  for (std::size_t s = 0; s < columns::kHeld.size(); ++s) {
    if (!held_[s]) continue;
    // The name may be any object, so the comparison can itself raise; that error goes to the
    // caller before the table is touched.
    int same = PyObject_RichCompareBool(name, str(columns::kHeld[s]), Py_EQ);
    if (same < 0) return -1;
    if (same) held_[s] = Column{};
  }
  written_ = true;
  return set_column(df_.get(), name, value);
}

Ref WorkingCopy::select(const S* names, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i)
    if (write(names[i]) < 0) return {};
  return frame::select(df_.get(), names, count);
}

// The name must be one of kHeld, since its slot number is used as an index unchecked.
void WorkingCopy::hold(S name, Column column) noexcept { held_[slot(name)] = std::move(column); }

bool WorkingCopy::float_index() noexcept {
  // Read once and cached: -1 is unread, 0 not float, 1 float. An int64 index has kind "i" and
  // gives 0; float64 has "f" and gives 1.
  if (float_index_ < 0) {
    Ref dtype = Ref::steal(PyObject_GetAttrString(index_.get(), "dtype"));
    Ref kind = dtype ? Ref::steal(PyObject_GetAttrString(dtype.get(), "kind")) : Ref();
    if (!kind || !PyUnicode_Check(kind.get())) clear_error();
    // An index whose kind cannot be read counts as a float one: a doubt means "no".
    float_index_ = !kind || PyUnicode_CompareWithASCIIString(kind.get(), "f") == 0;
  }
  return float_index_ == 1;
}

Column WorkingCopy::series_values(PyObject* series) noexcept {
  Column c = on_own_index(series);
  // Kernels index a plain double pointer, so values must be aligned and 8 bytes apart; a stride of
  // 24, one column of a three-column row-major array, is refused.
  if (!c || c.view.stride != static_cast<Py_ssize_t>(sizeof(double)) ||
      reinterpret_cast<std::uintptr_t>(c.view.data) % alignof(double) != 0 || float_index())
    return {};
  return c;
}

Column WorkingCopy::values(S name) noexcept {
  int s = slot(name);
  if (s >= 0 && held_[s]) return {Ref::borrow(held_[s].owner.get()), held_[s].view};
  if (!native_) return {};
  Ref series = frame::column(df_.get(), str(name));
  if (!series) {
    clear_error();
    return {};
  }
  return from_series(series.get());
}

int WorkingCopy::write(int s) noexcept {
  if (s < 0 || !held_[s]) return 0;
  // Takes its own reference first, because emptying the slot may drop the last other one.
  Ref array = Ref::borrow(held_[s].owner.get());
  held_[s] = Column{};
  written_ = true;
  return set_column(df_.get(), str(columns::kHeld[s]), array.get());
}

Ref WorkingCopy::column(S name) noexcept {
  int s = slot(name);
  if (s >= 0 && write(s) < 0) return {};
  return frame::column(df_.get(), str(name));
}

void WorkingCopy::release_read_by(columns::Reads reader) noexcept {
  for (const columns::Added& c : columns::kAdded)
    if (int s = slot(c.name); c.reads == reader && s >= 0) held_[s] = Column{};
}

int WorkingCopy::flush() noexcept {
  // Stops at the first failure: earlier columns are then in the table and later ones still held.
  for (std::size_t s = 0; s < columns::kHeld.size(); ++s)
    if (write(static_cast<int>(s)) < 0) return -1;
  return 0;
}

Column WorkingCopy::new_column(double*& data) noexcept {
  Ref rows = Ref::steal(PyLong_FromSsize_t(rows_));
  if (!rows) return {};
  // The array starts uninitialised, so the caller must fill every row.
  Ref array = call(libraries::types().np_empty, {rows.get()});
  if (!array) return {};
  DoubleBuffer buffer;
  if (!buffer.take(array.get(), rows_, /*writable=*/true) || !buffer.contiguous()) {
    // numpy's own failure (out of memory) is the one the caller gets.
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "numpy.empty gave an unexpected array");
    return {};
  }
  data = buffer.mutable_data();
  return {std::move(array), {buffer.data(), buffer.stride()}};
}

Column WorkingCopy::rolling_mean(const ColumnView& values, Py_ssize_t window) noexcept {
  double* out = nullptr;
  Column mean = new_column(out);
  if (mean) frame::rolling_mean(values, rows_, window, out);
  return mean;
}

}  // namespace tavrin::frame
