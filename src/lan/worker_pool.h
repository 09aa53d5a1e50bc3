#pragma once
// A few threads that run posted tasks in the order they were posted. The LAN
// server keeps two: one runs the routes' head checks and handlers, the other
// takes request bodies in (spool writes, digests), so that neither ever runs
// on the thread that moves bytes.
//
// A task wakes the thread that went idle last: its core and caches are the
// warmest, and a client's requests one after another keep meeting the same
// thread rather than each one waking the longest-sleeping.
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
  explicit WorkerPool(std::size_t threads);
  // Drops the tasks not started and waits for the running ones.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);

 private:
  void run();

  // A thread waiting for a task.
  struct Idle {
    std::condition_variable ready;
    bool woken = false;  // a task was posted for it
  };

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Idle*> idle_;  // the waiting threads, the last to go idle at the back
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace glimmerdeck::lan
