#pragma once
// A few threads that run posted tasks in the order they were posted. The LAN
// server keeps two: one runs the routes' head checks and handlers, the other
// takes request bodies in (spool writes, digests), so that neither ever runs
// on the thread that moves bytes.
//
// A task wakes the thread that went idle last: its core and caches are the
// warmest, and a client's requests one after another keep meeting the same
// thread rather than each one waiting the longest-sleeping.
//
// A task that must wait for a scarce resource shared across requests (a
// password check's turn at hashing) marks the wait with a HandlerWait
// (lan_http.h): while it waits, the pool lets one more thread take tasks,
// started on demand up to a bound, so that the waiting never holds up the
// tasks behind it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace glimmerdeck::lan {

class WorkerPool {
 public:
  // `threads` run tasks at once; up to `max_waiting` more may be lent to
  // tasks that wait (see above).
  explicit WorkerPool(std::size_t threads, std::size_t max_waiting = 0);
  // Drops the tasks not started and waits for the running ones.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);
  // Tasks posted and not yet started.
  std::size_t queued() const;

  // The calling task starts or ends a wait (no-op off a pool thread).
  static void begin_wait();
  static void end_wait();

 private:
  void run();
  // Whether a thread may take a task now: fewer than the pool's size run
  // without waiting.
  bool may_run() const { return running_ - waiting_ < size_; }
  void wake_one();

  // A thread waiting for a task.
  struct Idle {
    std::condition_variable ready;
    bool woken = false;  // a task was posted for it
  };

  const std::size_t size_;
  const std::size_t max_waiting_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Idle*> idle_;  // the waiting threads, the last to go idle at the back
  std::size_t running_ = 0;  // threads in a task
  std::size_t waiting_ = 0;  // of those, the ones in a HandlerWait
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace glimmerdeck::lan
