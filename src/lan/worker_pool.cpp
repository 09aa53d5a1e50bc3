#include "lan/worker_pool.h"

#include <algorithm>

#include "lan/lan_http.h"

namespace glimmerdeck::lan {

namespace {
// The pool whose task the calling thread runs, if any.
thread_local WorkerPool* t_pool = nullptr;
}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_waiting) : size_(threads), max_waiting_(max_waiting) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
    for (Idle* idle : idle_) idle->ready.notify_one();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void WorkerPool::wake_one() {
  if (tasks_.empty() || !may_run()) return;
  if (!idle_.empty()) {
    Idle* idle = idle_.back();
    idle_.pop_back();
    idle->woken = true;
    idle->ready.notify_one();
    return;
  }
  // Every thread is in a task: one more, while some of them wait.
  if (waiting_ > 0 && threads_.size() < size_ + max_waiting_) threads_.emplace_back([this] { run(); });
}

void WorkerPool::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  wake_one();  // with none free, the first thread done takes it
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void WorkerPool::begin_wait() {
  WorkerPool* pool = t_pool;
  if (!pool) return;
  std::lock_guard lock(pool->mutex_);
  ++pool->waiting_;
  if (!pool->stopping_) pool->wake_one();
}

void WorkerPool::end_wait() {
  WorkerPool* pool = t_pool;
  if (!pool) return;
  std::lock_guard lock(pool->mutex_);
  // The task goes on at once; the pool takes no new task until it is back
  // within its size.
  --pool->waiting_;
}

void WorkerPool::run() {
  t_pool = this;
  Idle me;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stopping_ && (tasks_.empty() || !may_run())) {
      me.woken = false;
      idle_.push_back(&me);
      me.ready.wait(lock, [&] { return me.woken || stopping_; });
      if (!me.woken) idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
    }
    if (stopping_) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // what it holds (a socket, a spooled body) goes before the lock is taken again
    lock.lock();
    --running_;
  }
}

HandlerWait::HandlerWait() { WorkerPool::begin_wait(); }
HandlerWait::~HandlerWait() { WorkerPool::end_wait(); }

}  // namespace glimmerdeck::lan
