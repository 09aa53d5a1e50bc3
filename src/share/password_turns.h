#pragma once
// Turns at hashing a share password. Argon2 is slow and memory-hungry on
// purpose, so only a few checks hash at once (slots, sized from the cores
// the process may use). A check that finds every slot taken waits in a
// bounded queue, served in arrival order, for at most a few seconds; each
// address has at most one check waiting, so guessers spread over many
// addresses still wait behind each other's single places and never crowd a
// right password out. A check is refused only when the queue is full, its
// address already has one waiting, or its wait runs out.
//
// Waiting blocks the calling thread: callers on the LAN server's handler
// threads hold a lan::HandlerWait meanwhile, so that no other route waits.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace glimmerdeck::share {

class PasswordTurns {
 public:
  PasswordTurns(std::size_t slots, std::size_t max_waiting, std::chrono::milliseconds max_wait);
  PasswordTurns(const PasswordTurns&) = delete;
  PasswordTurns& operator=(const PasswordTurns&) = delete;

  // A slot held until it goes out of scope (then handed to the first waiter).
  class Turn {
   public:
    explicit Turn(PasswordTurns* owner) : owner_(owner) {}
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    PasswordTurns* owner_;
  };

  // Waits for a slot for a check from `address`; an empty Turn when refused
  // (see above).
  Turn take(const std::string& address);
  // Checks waiting now (tests).
  std::size_t waiting() const;
  // How long a refused check is told to wait before trying again, in whole
  // seconds: about the longest a turn can take to come.
  std::int64_t retry_seconds() const;

 private:
  struct Waiter {
    const std::string* address;
    bool granted = false;
  };
  void release();

  const std::size_t slots_;
  const std::size_t max_waiting_;
  const std::chrono::milliseconds max_wait_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t busy_ = 0;
  std::deque<Waiter*> queue_;  // arrival order
};

}  // namespace glimmerdeck::share
