#pragma once
// The deadlines the LAN server holds its connections to (see connection.h
// for each one's clock), and the log of connections closed at one.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "lan/admission.h"
#include "lan/server.h"

namespace glimmerdeck::lan {

// The deadlines a connection can be closed at, as logged.
inline constexpr std::string_view kIdleDeadline = "idle";
inline constexpr std::string_view kHeadDeadline = "request head";
inline constexpr std::string_view kBodyDeadline = "request body";
inline constexpr std::string_view kReplyDeadline = "reply";

// Reports connections closed at a deadline: at most one warning per period,
// which counts the ones closed quietly since the last.
class CutLog {
 public:
  explicit CutLog(std::chrono::milliseconds interval) : interval_(interval) {}
  void note(const std::optional<RemoteAddress>& remote, std::string_view deadline);

 private:
  std::mutex mutex_;
  std::chrono::milliseconds interval_;
  bool logged_ = false;
  Clock::time_point last_;
  std::uint64_t quiet_ = 0;
};

// The connections whose time is up at `now`, for the caller to close. Those
// cut at a deadline are logged and set to reset, so that bytes still queued
// for a client that stopped reading are dropped, not sent on; a drain that
// ran out ends quietly. A connection is never judged on bytes it sent that
// the server has not read yet. One that has sent nothing gives way after the
// idle time to any other that is open.
std::vector<std::uint64_t> overdue_connections(const Connections& open, const ServerOptions& options,
                                               Clock::time_point now, CutLog& cuts);

// When the next deadline of `open` falls; none when nothing is timed.
std::optional<Clock::time_point> next_deadline(const Connections& open, const ServerOptions& options);

}  // namespace glimmerdeck::lan
