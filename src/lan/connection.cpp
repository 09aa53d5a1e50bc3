#include "lan/connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/logging.h"

namespace glimmerdeck::lan {

namespace {
auto connection_log() { return core::logger("glimmerdeck_lib::share::server"); }
}  // namespace

void CutLog::note(const std::optional<RemoteAddress>& remote, std::string_view deadline) {
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  if (logged_ && now - last_ < interval_) {
    ++quiet_;
    return;
  }
  std::string who = remote ? remote->ip + ":" + std::to_string(remote->port) : std::string("a local peer");
  if (quiet_ > 0)
    connection_log()->warn("lan server: closed the connection from {} at its {} deadline ({} more closed at a deadline since "
                "the last warning)",
                who, deadline, quiet_);
  else
    connection_log()->warn("lan server: closed the connection from {} at its {} deadline", who, deadline);
  logged_ = true;
  last_ = now;
  quiet_ = 0;
}

Clock::time_point TransferBudget::deadline(std::uint64_t moved) const {
  auto at = start + grace;
  if (rate == 0) return at;
  // Capped well past any body the server takes, so the product cannot overflow.
  moved = std::min<std::uint64_t>(moved, 1ull << 40);
  return at + std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(moved * 1'000'000 / rate));
}

Connection::Connection(int fd_, std::optional<RemoteAddress> remote_, Clock::time_point now)
    : fd(fd_), remote(std::move(remote_)), accepted(now), last_read(now) {}

Connection::~Connection() {
  if (fd >= 0) ::close(fd);
}

std::optional<Clock::time_point> Connection::deadline(std::chrono::milliseconds head_time) const {
  switch (phase) {
    case Phase::Head:
      return (first_byte ? *first_byte : accepted) + head_time;
    case Phase::Body:
      return body_budget.deadline(body_received);
    case Phase::Reply:
      return reply_budget.deadline(reply_taken());
    case Phase::Drain:
      return drain_until;
    case Phase::HeadCheck:
    case Phase::Routing:
      return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t Connection::reply_taken() const {
  std::uint64_t moved = writer ? writer->sent() : 0;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0)
    moved -= std::min<std::uint64_t>(moved, static_cast<std::uint64_t>(queued));
  return moved;
}

void cut_at_deadline(Connection& c, std::string_view deadline, CutLog& cuts) {
  linger reset{1, 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  cuts.note(c.remote, deadline);
}

}  // namespace glimmerdeck::lan
