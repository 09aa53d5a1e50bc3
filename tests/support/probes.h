#pragma once
// Small probes the suites share: a file's bytes, a unix socket planted in a
// tree, a condition polled until it holds, and a process's memory figures.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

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

// A /proc/<pid>/status field in KiB (VmRSS, VmHWM); 0 when absent.
std::uint64_t status_kib(int pid, const std::string& field);

}  // namespace glimmerdeck::testkit
