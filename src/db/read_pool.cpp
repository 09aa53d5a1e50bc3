/*
 * Lends out up to max_size connections and takes them back when their leases end. get() prunes the
 * idle list, reuses an idle connection, opens a new one or waits, in that order, and a Lease's
 * destructor returns its connection through give_back(). The mutex guards idle_ and total_.
 */
#include "db/read_pool.h"

#include <algorithm>

#include <fmt/format.h>

namespace glimmerdeck::db {

using Clock = std::chrono::steady_clock;

ReadPool::Lease::~Lease() {
  // A moved-from lease keeps pool_ but has a null conn_, so only the final holder returns the
  // connection.
  if (pool_ && conn_) pool_->give_back(std::move(conn_), born_);
}

ReadPool::ReadPool(std::filesystem::path path, ReadPoolOptions options)
    : path_(std::move(path)), options_(options) {}

ReadPool::~ReadPool() = default;

std::unique_ptr<Connection> ReadPool::open_one() {
  auto conn = std::make_unique<Connection>(path_);
  prepare_connection(*conn);
  return conn;
}

ReadPool::Lease ReadPool::get() {
  auto deadline = Clock::now() + options_.connection_timeout;
  std::string last_error = "timed out waiting for connection";
  std::unique_lock lock(mutex_);
  for (;;) {
    auto now = Clock::now();
    // Close connections past their lifetime or idle too long (keep min_idle).
    for (std::size_t i = idle_.size(); i-- > 0;) {
      bool old = now - idle_[i].born > options_.max_lifetime;
      // The size is read again after each erase: with min_idle 1 and three stale entries, indexes
      // 2 and 1 go and 0 stays. Age past max_lifetime ignores min_idle.
      bool stale = now - idle_[i].idle_since > options_.idle_timeout && idle_.size() > options_.min_idle;
      if (old || stale) {
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        --total_;
      }
    }
    while (!idle_.empty()) {
      Idle item = std::move(idle_.back());
      idle_.pop_back();
      try {
        item.conn->execute_batch("");  // check on checkout
        return Lease(this, std::move(item.conn), item.born);
      } catch (const AppError& e) {
        --total_;
        last_error = e.text();
      }
    }
    if (total_ < options_.max_size) {
      // The slot is claimed before unlocking, so concurrent callers can't exceed max_size during
      // the slow open; a failed open gives it back.
      ++total_;
      lock.unlock();
      try {
        auto conn = open_one();
        return Lease(this, std::move(conn), Clock::now());
      } catch (const AppError& e) {
        lock.lock();
        --total_;
        last_error = e.text();
        cv_.notify_one();
        if (Clock::now() >= deadline) throw AppError::other("read pool: " + last_error);
        // Back off before trying the file again rather than spinning on it.
        cv_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
        continue;
      }
    }
    // A time-out with an idle connection or a free slot goes round once more instead of failing.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        total_ >= options_.max_size)
      throw AppError::other("read pool: " + last_error);
  }
}

void ReadPool::give_back(std::unique_ptr<Connection> conn, Clock::time_point born) {
  std::lock_guard lock(mutex_);
  if (conn->in_transaction()) {
    // A reader that left a transaction open is not reused.
    --total_;
  } else {
    // born is carried over, so reuse doesn't extend a connection's lifetime.
    idle_.push_back(Idle{std::move(conn), born, Clock::now()});
  }
  // Needed in both cases, since a dropped connection frees a slot.
  cv_.notify_one();
}

std::shared_ptr<ReadPool> build_read_pool(const std::filesystem::path& path) {
  auto pool = std::make_shared<ReadPool>(path);
  try {
    // The lease ends with this block, leaving the connection idle for the first caller. As get()
    // retries failed opens until its deadline, a bad path can take 30 seconds to report.
    auto first = pool->get();
  } catch (const AppError& e) {
    // Errors of kind Other already carry the prefix from get().
    throw AppError::other(e.kind() == AppError::Kind::Other ? e.text() : "read pool: " + e.text());
  }
  return pool;
}

}  // namespace glimmerdeck::db
