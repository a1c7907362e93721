#include "frame/rolling.hpp"

#include <cmath>
#include <limits>

namespace tavrin::frame {

namespace {

struct Window {
  Py_ssize_t nobs = 0, neg_ct = 0;
  double sum = 0.0, add_comp = 0.0, remove_comp = 0.0, prev = 0.0;
  long long same_run = 0;

  void add(double v) noexcept {
    if (v != v) return;
    ++nobs;
    double y = v - add_comp;
    double t = sum + y;
    add_comp = t - sum - y;
    sum = t;
    if (std::signbit(v)) ++neg_ct;
    same_run = (v == prev) ? same_run + 1 : 1;
    prev = v;
  }
  void remove(double v) noexcept {
    if (v != v) return;
    --nobs;
    double y = -v - remove_comp;
    double t = sum + y;
    remove_comp = t - sum - y;
    sum = t;
    if (std::signbit(v)) --neg_ct;
  }
  double mean(Py_ssize_t min_periods) const noexcept {
    if (!(nobs >= min_periods && nobs > 0)) return std::numeric_limits<double>::quiet_NaN();
    double result = sum / static_cast<double>(nobs);
    if (same_run >= nobs) return prev;
    if (neg_ct == 0 && result < 0) return 0.0;
    if (neg_ct == nobs && result > 0) return 0.0;
    return result;
  }
};

}  // namespace

void rolling_mean(const ColumnView& values, Py_ssize_t rows, Py_ssize_t window,
                  double* out) noexcept {
  auto at = [&](Py_ssize_t i) {
    double v = values.at(i);
    return std::isinf(v) ? std::numeric_limits<double>::quiet_NaN() : v;
  };
  // Rows [start, end) with start = max(0, end - window), end = i + 1; a window
  // that shares no row with the previous one starts afresh, as pandas' does.
  Window w;
  Py_ssize_t prev_start = 0, prev_end = 0;
  for (Py_ssize_t i = 0; i < rows; ++i) {
    Py_ssize_t end = i + 1;
    Py_ssize_t start = end - window > 0 ? end - window : 0;
    if (i == 0 || start >= prev_end) {
      w = Window{};
      w.prev = at(start);
      for (Py_ssize_t j = start; j < end; ++j) w.add(at(j));
    } else {
      for (Py_ssize_t j = prev_start; j < start; ++j) w.remove(at(j));
      for (Py_ssize_t j = prev_end; j < end; ++j) w.add(at(j));
    }
    out[i] = w.mean(window);
    prev_start = start;
    prev_end = end;
  }
}

}  // namespace tavrin::frame
