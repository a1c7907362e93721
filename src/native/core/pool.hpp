// Native worker threads for work that needs no interpreter: arithmetic on
// arrays that the caller holds still for the whole call.
//
// The calling thread keeps the GIL while the workers compute, so no object
// whose memory they read can change or go away; it computes nothing itself
// and only waits, checking for signals every few milliseconds, so that Ctrl-C
// reaches the caller whatever the size of the job.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <type_traits>

namespace tavrin::pool {

// Threads this process may use: the size of its sched_getaffinity set, at
// least 1. Asked anew on each call (os.sched_setaffinity may change it).
std::size_t width() noexcept;

namespace detail {
using Piece = void (*)(void* work, std::size_t index) noexcept;
int run(std::size_t count, Piece piece, void* work, std::size_t threads) noexcept;
}  // namespace detail

// Runs work(i) once for every i in [0, count), on at most `threads` worker
// threads at once (0: width()), each under the calling thread's
// floating-point environment. The caller must hold the GIL. When a signal
// handler raises, no further piece starts, the running ones finish, and -1 is
// returned with that exception set; otherwise 0 once every piece has run.
// With one piece or one thread the pieces run inline, signals checked between
// them. `work` must not touch Python objects, throw, or call run.
template <class Work>
int run(std::size_t count, Work&& work, std::size_t threads = 0) noexcept {
  using W = std::remove_reference_t<Work>;
  static_assert(std::is_nothrow_invocable_v<W&, std::size_t>, "a piece of work must be noexcept");
  return detail::run(
      count, [](void* w, std::size_t i) noexcept { (*static_cast<W*>(w))(i); },
      const_cast<void*>(static_cast<const volatile void*>(&work)), threads);
}

}  // namespace tavrin::pool
