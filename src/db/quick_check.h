#pragma once
// The start-up integrity check. "PRAGMA quick_check(1)" reads the whole
// database file, so on a large library it takes seconds; its result is only
// logged, so it runs on its own connection in the background while commands
// are served, and it can be interrupted at any time.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

struct sqlite3;

namespace glimmerdeck::db {

// One background check on a connection of its own to `path`, started by the
// constructor. It logs one of "db: quick_check ok" (info), "db: quick_check
// returned non-ok: {}" (warn) or "db: quick_check failed: {}" (warn).
// interrupt() stops a check still running (sqlite3_interrupt) without
// waiting, for a process about to end: the check only reads, so ending the
// process under it is harmless. stop() (also run by the destructor)
// interrupts and waits for the thread, which then logs nothing: an
// interrupted check says nothing about the database.
class BackgroundCheck {
 public:
  explicit BackgroundCheck(std::filesystem::path path);
  ~BackgroundCheck();
  BackgroundCheck(const BackgroundCheck&) = delete;
  BackgroundCheck& operator=(const BackgroundCheck&) = delete;

  void interrupt();
  void stop();
  // Waits until the check has finished and logged (for tests).
  void wait();

 private:
  void run();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  sqlite3* running_ = nullptr;  // the check's connection while it is open
  bool stopping_ = false;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace glimmerdeck::db
