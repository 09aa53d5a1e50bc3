#pragma once
// A small pool of further connections to the library file, so listings can
// run beside a writer (WAL). Each connection runs the PRAGMA batch once.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "db/connection.h"

namespace glimmerdeck::db {

struct ReadPoolOptions {
  std::size_t max_size = 4;
  std::size_t min_idle = 1;
  std::chrono::milliseconds connection_timeout{30'000};
  std::chrono::seconds max_lifetime{1800};
  std::chrono::seconds idle_timeout{60};
};

class ReadPool {
 public:
  class Lease {
   public:
    Lease(ReadPool* pool, std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point born)
        : pool_(pool), conn_(std::move(conn)), born_(born) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }
    Connection& get() const { return *conn_; }

   private:
    ReadPool* pool_;
    std::unique_ptr<Connection> conn_;
    std::chrono::steady_clock::time_point born_;
  };

  ReadPool(std::filesystem::path path, ReadPoolOptions options = {});
  ~ReadPool();
  // Hands out a checked connection; waits up to the connection time-out.
  // Throws Other "read pool: …" when none can be had in time.
  Lease get();

 private:
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point idle_since;
  };
  std::unique_ptr<Connection> open_one();
  void give_back(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point born);

  std::filesystem::path path_;
  ReadPoolOptions options_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  std::size_t total_ = 0;  // idle + leased
};

// Builds the pool and opens its first connection. Other "read pool: {}" on failure.
std::shared_ptr<ReadPool> build_read_pool(const std::filesystem::path& path);

}  // namespace glimmerdeck::db
