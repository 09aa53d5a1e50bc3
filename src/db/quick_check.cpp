#include "db/quick_check.h"

#include <sqlite3.h>
#include <spdlog/spdlog.h>

#include "core/logging.h"
#include "db/connection.h"

namespace glimmerdeck::db {

namespace {
auto check_logger() { return core::logger("glimmerdeck_lib::db::connection"); }
}  // namespace

BackgroundCheck::BackgroundCheck(std::filesystem::path path) : path_(std::move(path)) {
  thread_ = std::thread([this] { run(); });
}

BackgroundCheck::~BackgroundCheck() { stop(); }

void BackgroundCheck::run() {
  try {
    // Opened outside the lock, so interrupt() never waits for the open.
    auto conn = std::make_unique<Connection>(path_);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        // A stop that arrived during the open ends the check here, before any statement is
        // prepared.
        conn.reset();
      } else {
        running_ = conn->raw();
      }
    }
    if (conn) {
      // Interrupted: the statement fails with "interrupted", which is not
      // the database's fault and is not logged as a finding.
      std::string result;
      bool ok_text = false;
      try {
        auto st = conn->prepare("PRAGMA quick_check(1)");
        // With no row or a non-text value, result stays empty and is logged as non-ok.
        if (st.step() && st.column_type(0) == SQLITE_TEXT) result = st.get_text(0);
        ok_text = true;
      } catch (const AppError& e) {
        result = e.text();
      }
      std::lock_guard lock(mutex_);
      // Cleared under the lock while conn is still open, so interrupt() can't reach a closed
      // handle.
      running_ = nullptr;
      auto log = check_logger();
      if (stopping_) {
        log->debug("db: quick_check interrupted");
      } else if (!ok_text) {
        log->warn("db: quick_check failed: {}", result);
      } else if (result == "ok") {
        log->info("db: quick_check ok");
      } else {
        log->warn("db: quick_check returned non-ok: {}", result);
      }
    }
  } catch (const AppError& e) {
    check_logger()->warn("db: quick_check failed: {}", e.text());
  } catch (...) {
  }
  std::lock_guard lock(mutex_);
  running_ = nullptr;
  // Also reached when the open failed, so wait() still returns.
  done_ = true;
  done_cv_.notify_all();
}

void BackgroundCheck::interrupt() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  if (running_) sqlite3_interrupt(running_);
}

void BackgroundCheck::stop() {
  interrupt();
  // The joinable test lets the destructor run after an explicit stop().
  if (thread_.joinable()) thread_.join();
}

void BackgroundCheck::wait() {
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [this] { return done_; });
}

}  // namespace glimmerdeck::db
