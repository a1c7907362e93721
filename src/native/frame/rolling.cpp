#include "frame/rolling.hpp"

#include "kernels/common.hpp"

#include <cstdint>

namespace tavrin::frame {

void rolling_mean(const ColumnView& values, Py_ssize_t rows, Py_ssize_t window,
                  double* out) noexcept {
  using kernels::detail::PandasMean;
  PandasMean mean(static_cast<std::size_t>(window));
  // A contiguous column goes by blocks: a block whose window is full of
  // present values and whose values (the leaving ones included) are all
  // finite takes the steady loop; any other, one step a row.
  const bool contiguous = values.stride == static_cast<Py_ssize_t>(sizeof(double)) &&
                          reinterpret_cast<std::uintptr_t>(values.data) % alignof(double) == 0;
  const auto* v = contiguous ? reinterpret_cast<const double*>(values.data) : nullptr;
  constexpr Py_ssize_t kBlock = 256;
  for (Py_ssize_t lo = 0; lo < rows; lo += kBlock) {
    const Py_ssize_t hi = rows - lo < kBlock ? rows : lo + kBlock;
    if (v && lo >= window && mean.steady() &&
        kernels::detail::all_finite(v + (lo - window), static_cast<std::size_t>(hi - lo + window))) {
      PandasMean* const means[] = {&mean};
      double* const into[] = {out + lo};
      PandasMean::run_steady(means, v, static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo),
                             into);
      continue;
    }
    for (Py_ssize_t i = lo; i < hi; ++i)
      out[i] = mean.next(values.at(i), i >= window ? values.at(i - window) : 0.0);
  }
}

}  // namespace tavrin::frame
