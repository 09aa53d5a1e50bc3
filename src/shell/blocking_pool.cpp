/*
 * Runs queued tasks on detached worker threads, started on demand up to a limit and ended after an
 * idle timeout. Submitters and workers share one state under a single mutex, which is released
 * while a task runs. Tasks start in the order queued, and destruction blocks until the queue is
 * drained and the workers have left.
 */
#include "shell/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/logging.h"

namespace glimmerdeck::shell {

struct BlockingPool::Impl {
  std::mutex m;
  std::condition_variable work_cv;  // a task was queued, or stop
  std::condition_variable done_cv;  // a task finished, or a worker left
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  // A notified worker stays counted here until it retakes the mutex, so submit() weighs this
  // against the queue length.
  std::size_t idle = 0;
  std::size_t running = 0;
  bool stop = false;
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;
};

namespace {

// Each worker keeps the pool's state alive until it has left.
void worker(std::shared_ptr<BlockingPool::Impl> p) {
  std::unique_lock lk(p->m);
  for (;;) {
    if (p->queue.empty()) {
      if (p->stop) break;
      ++p->idle;
      bool woke = p->work_cv.wait_for(lk, p->idle_timeout, [&] { return !p->queue.empty() || p->stop; });
      --p->idle;
      // The predicate was rechecked under the lock, so the queue is empty and leaving strands no
      // task.
      if (!woke) break;
      continue;
    }
    auto task = std::move(p->queue.front());
    p->queue.pop_front();
    // Raised before unlocking, or wait_idle() could see an empty queue while this task is still in
    // hand.
    ++p->running;
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      core::logger("glimmerdeck_lib")->error("blocking task failed: {}", e.what());
    } catch (...) {
      core::logger("glimmerdeck_lib")->error("blocking task failed with an unknown exception");
    }
    task = nullptr;  // release captures outside the lock
    lk.lock();
    --p->running;
    p->done_cv.notify_all();
  }
  --p->threads;
  p->done_cv.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : impl_(std::make_shared<Impl>()) {
  // With a limit of 0, submit() would queue tasks and never start a thread.
  impl_->max_threads = max_threads == 0 ? 1 : max_threads;
  impl_->idle_timeout = idle_timeout;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lk(impl_->m);
  impl_->stop = true;
  impl_->work_cv.notify_all();
  impl_->done_cv.wait(lk, [&] { return impl_->threads == 0; });
}

void BlockingPool::submit(std::function<void()> task) {
  std::unique_lock lk(impl_->m);
  impl_->queue.push_back(std::move(task));
  // Idle workers already promised to earlier queued tasks do not count.
  if (impl_->idle >= impl_->queue.size()) {
    impl_->work_cv.notify_one();
    return;
  }
  if (impl_->threads >= impl_->max_threads) return;  // a busy worker takes it later
  ++impl_->threads;
  try {
    std::thread(worker, impl_).detach();
  } catch (const std::system_error&) {
    --impl_->threads;
    if (impl_->threads == 0) {
      // The lock is still held, so the last entry is this call's task; with other workers alive it
      // stays queued for them.
      impl_->queue.pop_back();
      throw;
    }
  }
}

// Calling this from inside a task never returns, since that task itself counts as running.
void BlockingPool::wait_idle() {
  std::unique_lock lk(impl_->m);
  impl_->done_cv.wait(lk, [&] { return impl_->queue.empty() && impl_->running == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lk(impl_->m);
  return impl_->threads;
}

}  // namespace glimmerdeck::shell
