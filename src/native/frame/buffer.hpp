// A held buffer of a one-dimensional float64 array.
#pragma once

#include "core/ref.hpp"

#include <cstring>

namespace tavrin::frame {

class DoubleBuffer {
 public:
  DoubleBuffer() noexcept = default;
  DoubleBuffer(const DoubleBuffer&) = delete;
  DoubleBuffer& operator=(const DoubleBuffer&) = delete;
  ~DoubleBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }

  // Takes the buffer of `array` if it is one-dimensional float64 of `rows`
  // elements (writable when asked). False otherwise: with the exception set
  // when the buffer could not be taken (out of memory, no such buffer), with
  // none when it was taken and is of another shape or type. The caller
  // decides which of those is a failure.
  bool take(PyObject* array, Py_ssize_t rows, bool writable = false) noexcept {
    int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(array, &view_, flags) < 0) return false;
    held_ = true;
    const char* f = view_.format ? view_.format : "B";
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    return view_.ndim == 1 && view_.shape[0] == rows && view_.itemsize == 8 &&
           std::strcmp(f, "d") == 0;
  }

  const char* data() const noexcept { return static_cast<const char*>(view_.buf); }
  double* mutable_data() const noexcept { return static_cast<double*>(view_.buf); }
  Py_ssize_t stride() const noexcept { return view_.strides[0]; }
  bool contiguous() const noexcept { return view_.strides[0] == 8; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace tavrin::frame
