#pragma once
// One client connection of the LAN server and the deadlines it is held to.
// Each connection runs its own clocks: the head within a fixed time of its
// first byte; a body and a reply each within a grace time plus their bytes
// at a rate, earned only by bytes that actually pass. None is reset by a
// trickle of bytes, and none depends on any other connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lan/body_spool.h"
#include "lan/lan_http.h"
#include "lan/reply_writer.h"
#include "lan/request_reader.h"

namespace glimmerdeck::lan {

using Clock = std::chrono::steady_clock;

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

// A time budget: a start, a grace time, and the time that bytes moved since
// the start earn at a rate.
struct TransferBudget {
  Clock::time_point start;
  std::chrono::milliseconds grace{0};
  std::uint64_t rate = 0;  // bytes per second; 0: the grace time alone
  Clock::time_point deadline(std::uint64_t moved) const;
};

struct Connection {
  enum class Phase {
    Head,       // the request line and headers are arriving
    HeadCheck,  // the route looks at the head before any body byte is read
    Body,       // the body is arriving
    Routing,    // the router has the request
    Reply,      // the reply is going out
    Drain,      // after the reply: what the client still sends is read and dropped
  };

  Connection(int fd, std::optional<RemoteAddress> remote, Clock::time_point now);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  std::uint64_t id = 0;
  std::optional<RemoteAddress> remote;
  Phase phase = Phase::Head;
  Clock::time_point accepted;
  Clock::time_point last_read;  // the last byte received (the accept time before any)
  std::optional<Clock::time_point> first_byte;

  RequestReader reader;
  LanRequest request;  // once the head is whole
  std::shared_ptr<BodySpool> body;
  std::uint64_t body_cap = 0;
  bool body_refused = false;  // not read whole: the connection ends after the reply
  std::uint64_t body_received = 0;
  TransferBudget body_budget;

  std::string interim;  // "100 Continue", sent before the body is read
  std::unique_ptr<ReplyWriter> writer;
  TransferBudget reply_budget;
  Clock::time_point drain_until;
  std::uint64_t drained = 0;

  // The head has not arrived whole: nothing of this connection is with the router.
  bool idle() const { return phase == Phase::Head; }
  // The time this connection must be closed by in its current phase; none
  // while the server works on its request.
  std::optional<Clock::time_point> deadline(std::chrono::milliseconds head_time) const;
  // Bytes of the reply the client has taken (sent and no longer queued in the kernel).
  std::uint64_t reply_taken() const;
};

// Closes at a deadline: logged (within the limit) and reset, so that bytes
// still queued for a client that stopped reading are dropped, not sent on.
void cut_at_deadline(Connection& c, std::string_view deadline, CutLog& cuts);

}  // namespace glimmerdeck::lan
