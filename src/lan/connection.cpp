#include "lan/connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace glimmerdeck::lan {

namespace {
// After an early reply the rest of the body is read and dropped while it
// keeps coming: until this long after its last byte, and this long in all.
constexpr auto kDrainQuiet = std::chrono::seconds(5);
constexpr auto kDrainTotal = std::chrono::seconds(30);
}  // namespace

Clock::time_point TransferBudget::deadline(std::uint64_t moved) const {
  auto at = start + grace;
  if (rate == 0) return at;
  // Capped well past any body the server takes, so the product cannot overflow.
  moved = std::min<std::uint64_t>(moved, 1ull << 40);
  return at + std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(moved * 1'000'000 / rate));
}

SocketHold::~SocketHold() {
  if (fd >= 0) ::close(fd);
}

Connection::Connection(int fd_, std::optional<RemoteAddress> remote_, Clock::time_point now)
    : socket(std::make_shared<SocketHold>(fd_)), fd(fd_), remote(std::move(remote_)), accepted(now), last_read(now) {}

std::optional<Clock::time_point> Connection::deadline(std::chrono::milliseconds head_time) const {
  switch (phase) {
    case Phase::Head:
      return (first_byte ? *first_byte : accepted) + head_time;
    case Phase::Body:
      if (piece_out) return std::nullopt;
      return body_budget.deadline(body_received);
    case Phase::Reply:
      return reply_budget.deadline(reply_taken());
    case Phase::Drain:
      return std::min(std::max(last_read, drain_started) + kDrainQuiet, drain_started + kDrainTotal);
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

}  // namespace glimmerdeck::lan
