/*
 * Limits how many password checks run at once and makes the others wait in line. take() claims a
 * free slot, queues the caller or refuses it, and a Turn gives its slot back through release(),
 * which hands it to the first waiter or frees it. mutex_ guards busy_ and queue_, and the
 * PasswordTurns object must outlive its Turns.
 */
#include "share/password_turns.h"

#include <algorithm>
#include <utility>

namespace glimmerdeck::share {

PasswordTurns::PasswordTurns(std::size_t slots, std::size_t max_waiting, std::chrono::milliseconds max_wait)
    : slots_(std::max<std::size_t>(slots, 1)), max_waiting_(max_waiting), max_wait_(max_wait) {}

PasswordTurns::Turn::~Turn() {
  if (owner_) owner_->release();
}

PasswordTurns::Turn PasswordTurns::take(const std::string& address) {
  std::unique_lock lock(mutex_);
  if (busy_ < slots_ && queue_.empty()) {
    ++busy_;
    return Turn(this);
  }
  if (queue_.size() >= max_waiting_ ||
      std::any_of(queue_.begin(), queue_.end(), [&](const Waiter* w) { return *w->address == address; }))
    return Turn(nullptr);
  // Lives on this stack frame, so its pointer has to leave queue_ before take() returns.
  Waiter me{&address};
  queue_.push_back(&me);
  if (changed_.wait_for(lock, max_wait_, [&] { return me.granted; })) return Turn(this);
  // Not granted: still in the queue, where nobody else will look for it.
  queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
  return Turn(nullptr);
}

void PasswordTurns::release() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    --busy_;
    return;
  }
  // The slot passes straight to the first in line.
  queue_.front()->granted = true;
  queue_.pop_front();
  // Wakes all waiters, because notify_one could pick one whose granted is still false.
  changed_.notify_all();
}

std::size_t PasswordTurns::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::int64_t PasswordTurns::retry_seconds() const {
  return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(max_wait_).count());
}

}  // namespace glimmerdeck::share
