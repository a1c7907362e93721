#include "frame/rolling.hpp"

#include "kernels/common.hpp"

namespace tavrin::frame {

void rolling_mean(const ColumnView& values, Py_ssize_t rows, Py_ssize_t window,
                  double* out) noexcept {
  kernels::detail::PandasMean mean(static_cast<std::size_t>(window));
  for (Py_ssize_t i = 0; i < rows; ++i)
    out[i] = mean.next(values.at(i), i >= window ? values.at(i - window) : 0.0);
}

}  // namespace tavrin::frame
