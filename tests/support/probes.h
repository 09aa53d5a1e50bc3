#pragma once
// Small probes the suites share: a file's bytes, a unix socket planted in a
// tree, a condition polled until it holds, and a process's memory figures.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace glimmerdeck::testkit {

// The whole file (empty when it cannot be read).
std::string bytes_of(const std::filesystem::path& p);

// A bound unix socket at `p` that lives as long as the object (a failed
// bind is a test failure).
struct UnixSocket {
  explicit UnixSocket(const std::filesystem::path& p);
  ~UnixSocket();
  UnixSocket(const UnixSocket&) = delete;
  UnixSocket& operator=(const UnixSocket&) = delete;
  int fd;
};

// Waits until `done` holds (checked every 2 ms), at most `limit`; whether it holds.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Holds a writer of the program under test right after it has made its
// temporary file, through the writer's pause point: a FIFO named in the
// program's environment. The writer stays held until release(), the
// object's end, or the program's death (a kill test kills it there).
class WriterPause {
 public:
  // A FIFO in `dir` (which must exist); only temporaries whose file name
  // starts with `temp_prefix` are held (".lib.zip." for lib.zip).
  WriterPause(const std::filesystem::path& dir, std::string temp_prefix);
  ~WriterPause();
  WriterPause(const WriterPause&) = delete;
  WriterPause& operator=(const WriterPause&) = delete;
  // For E2eOptions::env.
  std::vector<std::pair<std::string, std::string>> env() const;
  // Waits at most `limit` for a writer to reach the point; whether one is held.
  bool wait_held(std::chrono::milliseconds limit);
  // Lets a held writer go on.
  void release();

 private:
  std::filesystem::path fifo_;
  std::string prefix_;
  int fd_ = -1;
};

// A /proc/<pid>/status field in KiB (VmRSS, VmHWM); 0 when absent.
std::uint64_t status_kib(int pid, const std::string& field);

}  // namespace glimmerdeck::testkit
