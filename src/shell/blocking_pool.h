#pragma once
// The pool that runs asynchronous commands. It grows on demand: a task never
// waits behind a long import or sync while there is no idle worker, because
// a new thread is started for it. Workers idle for a while leave again.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace glimmerdeck::shell {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Runs what is queued, then waits for every worker to leave.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the task; starts a worker when none is idle (up to max_threads).
  // Throws std::system_error only when no worker exists and none could start.
  void submit(std::function<void()> task);
  // Blocks until nothing is queued or running.
  void wait_idle();
  // Workers alive now.
  std::size_t thread_count() const;

  struct Impl;  // shared with the workers, which outlive a call

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace glimmerdeck::shell
