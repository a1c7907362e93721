#include "core/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

namespace tavrin::pool {

namespace {

// How long the caller sleeps between two looks for a signal.
constexpr auto kSignalPoll = std::chrono::milliseconds(5);

// One job at a time: the caller holds the GIL, so a second job can only come
// from a thread that released it, and that one waits its turn on `serial`.
struct Job {
  detail::Piece piece = nullptr;
  void* work = nullptr;
  std::size_t count = 0;
  std::size_t seats = 0;  // workers that take part in this job
  std::fenv_t env{};
};

class Pool {
 public:
  // Workers started so far; they are kept for later jobs and never joined:
  // the pool lives until the process ends.
  std::size_t started() const noexcept { return started_; }

  void grow(std::size_t want) noexcept {
    std::uint64_t now;
    {
      std::lock_guard lock(mutex_);
      now = generation_;
    }
    // Workers take no signals: the interpreter's handlers run in the main
    // thread, and the caller is the one that looks for them. A new thread
    // inherits the mask of the thread that makes it.
    sigset_t all, before;
    sigfillset(&all);
    const bool masked = pthread_sigmask(SIG_SETMASK, &all, &before) == 0;
    while (started_ < want) {
      try {
        // A new worker waits for the next job, not the last one.
        std::thread(&Pool::serve, this, started_, now).detach();
      } catch (...) {  // out of threads or memory: the pieces go to fewer workers
        break;
      }
      ++started_;
    }
    if (masked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  // Hands out the job and waits for it, looking for signals meanwhile.
  int perform(const Job& job) noexcept {
    {
      std::lock_guard lock(mutex_);
      job_ = job;
      next_.store(0, std::memory_order_relaxed);
      stop_.store(false, std::memory_order_relaxed);
      finished_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    int status = 0;
    std::unique_lock lock(mutex_);
    while (finished_ < job.seats) {
      if (done_.wait_for(lock, kSignalPoll, [&] { return finished_ >= job.seats; })) break;
      if (status == 0) {
        lock.unlock();
        if (PyErr_CheckSignals() < 0) {
          status = -1;
          stop_.store(true, std::memory_order_relaxed);
        }
        lock.lock();
      }
    }
    return status;
  }

 private:
  void serve(std::size_t seat, std::uint64_t seen) noexcept {
    std::fenv_t own;
    std::fegetenv(&own);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (seat >= job_.seats) continue;
      const Job job = job_;
      lock.unlock();
      std::fesetenv(&job.env);
      for (;;) {
        if (stop_.load(std::memory_order_relaxed)) break;
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.count) break;
        job.piece(job.work, i);
      }
      std::fesetenv(&own);
      lock.lock();
      if (++finished_ == job.seats) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Job job_;
  std::uint64_t generation_ = 0;
  std::size_t finished_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::size_t started_ = 0;
};

std::mutex serial;
Pool* the_pool = nullptr;
pid_t the_pool_pid = 0;

// The pool of this process. A child of os.fork inherits none of the parent's
// threads: it leaves the copied pool alone (it was idle at the fork, since the
// forking thread held the GIL that every job's caller holds) and starts its own.
Pool* pool_of_this_process() noexcept {
  const pid_t pid = getpid();
  if (the_pool == nullptr || the_pool_pid != pid) {
    the_pool = new (std::nothrow) Pool();
    the_pool_pid = pid;
  }
  return the_pool;
}

int run_inline(std::size_t count, detail::Piece piece, void* work) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (PyErr_CheckSignals() < 0) return -1;
    piece(work, i);
  }
  return 0;
}

}  // namespace

std::size_t width() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace detail {

int run(std::size_t count, Piece piece, void* work, std::size_t threads) noexcept {
  std::size_t seats = threads == 0 ? width() : threads;
  if (seats > count) seats = count;
  if (seats <= 1) return run_inline(count, piece, work);

  std::unique_lock lock(serial, std::defer_lock);
  if (!lock.try_lock()) {
    // Only a thread that gave up the GIL can be here while a job runs.
    Py_BEGIN_ALLOW_THREADS
    lock.lock();
    Py_END_ALLOW_THREADS
  }
  Pool* pool = pool_of_this_process();
  if (pool == nullptr) return run_inline(count, piece, work);
  pool->grow(seats);
  if (pool->started() < seats) seats = pool->started();
  if (seats <= 1) return run_inline(count, piece, work);

  Job job;
  job.piece = piece;
  job.work = work;
  job.count = count;
  job.seats = seats;
  std::fegetenv(&job.env);
  return pool->perform(job);
}

}  // namespace detail

}  // namespace tavrin::pool
