#include "lan/worker_pool.h"

#include <algorithm>

namespace glimmerdeck::lan {

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
    for (Idle* idle : idle_) idle->ready.notify_one();
  }
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  if (idle_.empty()) return;  // every thread is busy: the first one free takes it
  Idle* idle = idle_.back();
  idle_.pop_back();
  idle->woken = true;
  idle->ready.notify_one();
}

void WorkerPool::run() {
  Idle me;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stopping_ && tasks_.empty()) {
      me.woken = false;
      idle_.push_back(&me);
      me.ready.wait(lock, [&] { return me.woken || stopping_; });
      if (!me.woken) idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
    }
    if (stopping_) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds (a socket, a spooled body) goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace glimmerdeck::lan
