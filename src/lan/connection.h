#pragma once
// One client connection of the LAN server and the clocks it is held to: the
// head within a fixed time of its first byte; a body and a reply each within
// a grace time plus their bytes at a rate, earned only by bytes that
// actually pass. None is reset by a trickle of bytes, none runs while the
// server works on the connection's behalf, and none depends on any other
// connection (deadlines.h enforces them).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/body_spool.h"
#include "lan/lan_http.h"
#include "lan/reply_writer.h"
#include "lan/request_reader.h"

namespace glimmerdeck::lan {

using Clock = std::chrono::steady_clock;

// A time budget: a start, a grace time, and the time that bytes moved since
// the start earn at a rate.
struct TransferBudget {
  Clock::time_point start;
  std::chrono::milliseconds grace{0};
  std::uint64_t rate = 0;  // bytes per second; 0: the grace time alone
  Clock::time_point deadline(std::uint64_t moved) const;
};

// A connection's socket, closed when its last holder lets go: the
// connection, and a handler thread writing the start of its reply.
struct SocketHold {
  explicit SocketHold(int fd_) : fd(fd_) {}
  ~SocketHold();
  SocketHold(const SocketHold&) = delete;
  SocketHold& operator=(const SocketHold&) = delete;
  const int fd;
  // The network thread saw the client reset or hang up.
  std::atomic<bool> gone{false};
};

struct Connection {
  enum class Phase {
    Head,       // the request line and headers are arriving
    HeadCheck,  // the route looks at the head before any body byte is read
    Body,       // the body is arriving
    Routing,    // the router has the request (its handler then writes what the socket takes of the reply)
    Reply,      // the reply is going out
    Drain,      // after the reply: what the client still sends is read and dropped
  };

  Connection(int fd, std::optional<RemoteAddress> remote, Clock::time_point now);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::shared_ptr<SocketHold> socket;
  int fd;  // socket->fd
  std::uint64_t id = 0;
  std::optional<RemoteAddress> remote;
  Phase phase = Phase::Head;
  Clock::time_point accepted;
  Clock::time_point last_read;  // the last byte received (the accept time before any)
  std::optional<Clock::time_point> first_byte;

  // Shared with the body worker while it takes a piece in.
  std::shared_ptr<RequestReader> reader = std::make_shared<RequestReader>();
  LanRequest request;  // once the head is whole
  std::shared_ptr<BodySpool> body;
  std::uint64_t body_cap = 0;
  std::uint64_t body_received = 0;
  TransferBudget body_budget;
  // A piece of the body is with the body worker: the socket is not read
  // and the body's clock stands still until it comes back.
  bool piece_out = false;
  Clock::time_point piece_since;
  std::shared_ptr<std::vector<char>> piece_buffer;  // what the body's bytes are read into

  std::string interim;  // "100 Continue", sent before the body is read
  std::unique_ptr<ReplyWriter> writer;
  TransferBudget reply_budget;
  Clock::time_point drain_started;

  // Nothing of this connection is with the server: its head is arriving, or
  // its reply is done and the rest of its body is being dropped.
  bool idle() const { return phase == Phase::Head || phase == Phase::Drain; }
  // The time this connection must be closed by in its current phase; none
  // while the server works on its request.
  std::optional<Clock::time_point> deadline(std::chrono::milliseconds head_time) const;
  // Bytes of the reply the client has taken (sent and no longer queued in the kernel).
  std::uint64_t reply_taken() const;
};

}  // namespace glimmerdeck::lan
