/*
 * Finds the connections whose time has run out and the moment the loop must next wake. The loop
 * closes the ids that overdue_connections returns, then sleeps no longer than next_deadline
 * allows; both apply the same idle rule, so a change to one belongs in the other. Closing is left
 * to the caller because it can erase from the map being walked here.
 */
#include "lan/deadlines.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "core/logging.h"

namespace glimmerdeck::lan {

namespace {

auto deadline_log() { return core::logger("glimmerdeck_lib::lan::server"); }

// Bytes the client sent that wait unread in the socket.
bool bytes_waiting(int fd) {
  int n = 0;
  // A failed query counts as nothing waiting, so the cut goes ahead.
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

bool silent(const Connection& c) { return c.phase == Connection::Phase::Head && !c.first_byte; }

}  // namespace

void CutLog::note(const std::optional<RemoteAddress>& remote, std::string_view deadline) {
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  // logged_ lets the first cut through, while last_ means nothing yet. With a 60 s interval, cuts
  // at 0, 10, 20 and 70 s give two warnings, the second reporting 2 more.
  if (logged_ && now - last_ < interval_) {
    ++quiet_;
    return;
  }
  std::string who = remote ? remote->ip + ":" + std::to_string(remote->port) : std::string("a local peer");
  if (quiet_ > 0)
    deadline_log()->warn(
        "lan server: closed the connection from {} at its {} deadline ({} more closed at a deadline since "
        "the last warning)",
        who, deadline, quiet_);
  else
    deadline_log()->warn("lan server: closed the connection from {} at its {} deadline", who, deadline);
  logged_ = true;
  last_ = now;
  quiet_ = 0;
}

std::vector<std::uint64_t> overdue_connections(const Connections& open, const ServerOptions& options,
                                               Clock::time_point now, CutLog& cuts) {
  // A silent connection that is alone keeps the whole head time, counted from its accept.
  const bool others = open.size() > 1;
  std::vector<std::uint64_t> ended;
  for (const auto& [id, c] : open) {
    std::string_view passed;
    if (silent(*c) && others && now >= c->accepted + options.idle_time) {
      passed = kIdleDeadline;
    } else {
      auto due = c->deadline(options.head_time);
      // No deadline means the server is at work on the request, so the connection is passed over.
      if (!due || now < *due) continue;
      switch (c->phase) {
        case Connection::Phase::Head:
          passed = c->first_byte ? kHeadDeadline : kIdleDeadline;
          break;
        case Connection::Phase::Body:
          passed = kBodyDeadline;
          break;
        case Connection::Phase::Reply:
          passed = kReplyDeadline;
          break;
        default:
          break;  // a drain that ran out: closed quietly
      }
    }
    // Still empty for a drain, which therefore skips the reset and the log.
    if (!passed.empty()) {
      // Sent but not yet read: the server's delay, not the client's.
      if ((c->phase == Connection::Phase::Head || c->phase == Connection::Phase::Body) && bytes_waiting(c->fd))
        continue;
      // Lingering for zero seconds turns the caller's later close into a reset that discards
      // unsent bytes.
      linger reset{1, 0};
      ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      cuts.note(c->remote, passed);
    }
    ended.push_back(id);
  }
  return ended;
}

std::optional<Clock::time_point> next_deadline(const Connections& open, const ServerOptions& options) {
  std::optional<Clock::time_point> wake;
  auto sooner = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
  const bool others = open.size() > 1;
  for (const auto& [id, c] : open) {
    if (auto due = c->deadline(options.head_time)) sooner(*due);
    // Added beside the head deadline, since either may come first.
    if (silent(*c) && others) sooner(c->accepted + options.idle_time);
  }
  return wake;
}

}  // namespace glimmerdeck::lan
