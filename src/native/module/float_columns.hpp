// One-dimensional float64 buffers that the internal module's functions read
// and write, held for the duration of a call.
#pragma once

#include "core/ref.hpp"

#include <bit>
#include <cstddef>
#include <cstring>

namespace tavrin::internals {

// The buffer's format code without a byte-order mark that means this
// machine's order ("B" for a buffer that gives none).
inline const char* native_format(const Py_buffer& view) noexcept {
  const char* f = view.format ? view.format : "B";
  if (f[0] == '@' || f[0] == '=' || (f[0] == '<' && std::endian::native == std::endian::little))
    ++f;
  return f;
}

inline bool is_float64(const Py_buffer& view) noexcept {
  return view.itemsize == 8 && view.format != nullptr && std::strcmp(native_format(view), "d") == 0;
}

inline bool is_int64(const Py_buffer& view) noexcept {
  const char* f = native_format(view);
  return view.itemsize == 8 && (std::strcmp(f, "l") == 0 || std::strcmp(f, "q") == 0);
}

// A 1-D C-contiguous float64 buffer, held for the duration of a call.
class Column {
 public:
  Column() noexcept = default;
  // Copying is disabled because two copies would release the same buffer.
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
  ~Column() {
    if (held_) PyBuffer_Release(&view_);
  }

  // Call this once per object; data() and size() may be used only after it has returned true.
  bool acquire(PyObject* obj, const char* name, bool writable = false) noexcept {
    if (!PyObject_CheckBuffer(obj)) {
      PyErr_Format(PyExc_TypeError, "%s must be a float64 array, not %.100s", name,
                   Py_TYPE(obj)->tp_name);
      return false;
    }
    // Strides and format are requested so that a stepped slice or a wrongly typed array can get
    // past the exporter and be refused below with a message naming the argument.
    if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO | (writable ? PyBUF_WRITABLE : 0)) < 0)
      return false;
    // Set before the checks, so a buffer refused by one of them is still released by the
    // destructor.
    held_ = true;
    if (!is_float64(view_)) {
      PyErr_Format(PyExc_TypeError, "%s must be a float64 array (buffer format '%s')", name,
                   view_.format ? view_.format : "B");
      return false;
    }
    if (view_.ndim != 1) {
      PyErr_Format(PyExc_ValueError, "%s must be one-dimensional, not %d-dimensional", name,
                   view_.ndim);
      return false;
    }
    if (!PyBuffer_IsContiguous(&view_, 'C')) {
      PyErr_Format(PyExc_ValueError, "%s must be contiguous", name);
      return false;
    }
    return true;
  }

  const double* data() const noexcept { return static_cast<const double*>(view_.buf); }
  double* mutable_data() const noexcept { return static_cast<double*>(view_.buf); }
  std::size_t size() const noexcept { return static_cast<std::size_t>(view_.shape[0]); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace tavrin::internals
