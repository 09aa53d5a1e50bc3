#pragma once
// The two threads of a LAN server. The network thread waits on every
// connection at once (epoll): it accepts, parses heads, gathers bodies,
// writes replies and enforces each connection's deadlines and the
// connection caps. The serving thread runs the service's head checks and
// handlers one at a time, on requests that have arrived whole; their
// answers go back to the network thread to be written.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "lan/connection.h"
#include "lan/server.h"

namespace glimmerdeck::lan {

class ServerLoop {
 public:
  // `listener`: a bound, listening, non-blocking socket the caller owns, or
  // -1 for none (the loop then ends with its last connection).
  ServerLoop(int listener, ServerOptions options, LanService service);
  ~ServerLoop();
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

  // Takes a connected socket as if accepted (before run_network()).
  void adopt(int fd);
  // The network thread's body: returns when the listener fails, stop() is
  // called, or (without a listener) no connection is left.
  void run_network();
  // The serving thread's body: runs jobs until the network thread ends.
  void run_serving();
  // Ends both loops soon; callable from any thread.
  void stop();

 private:
  struct HeadJob {
    std::uint64_t conn;
    LanRequest request;
  };
  struct RequestJob {
    std::uint64_t conn;
    LanRequest request;
    std::shared_ptr<BodySpool> body;
  };
  using Job = std::variant<HeadJob, RequestJob>;
  struct Done {
    std::uint64_t conn;
    std::optional<HeadVerdict> verdict;
    std::optional<LanReply> reply;
  };

  // network thread
  void accept_all();
  void take(int fd, Clock::time_point now);
  bool make_room(const std::string& address, Clock::time_point now);
  void on_readable(Connection& c, Clock::time_point now);
  void on_head(Connection& c, Clock::time_point now);
  void start_body(Connection& c, const BodyPlan& plan, Clock::time_point now);
  void feed_body(Connection& c, std::string_view bytes, Clock::time_point now);
  void to_router(Connection& c);
  void start_reply(Connection& c, LanReply reply, Clock::time_point now);
  void on_writable(Connection& c, Clock::time_point now);
  void finish_reply(Connection& c, Clock::time_point now);
  void take_done(Clock::time_point now);
  void enforce_deadlines(Clock::time_point now);
  int next_timeout(Clock::time_point now) const;
  void watch(Connection& c);
  void close(std::uint64_t id);

  // both threads
  void post(Job job);
  void post_done(Done done);

  int listener_;
  ServerOptions options_;
  LanService service_;
  CutLog cuts_;
  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> network_ended_{false};
  Clock::time_point listener_paused_until_{};
  bool listener_watched_ = true;

  std::map<std::uint64_t, std::unique_ptr<Connection>> conns_;
  std::map<std::uint64_t, std::uint32_t> interest_;
  std::map<std::string, std::size_t> per_address_;
  std::uint64_t next_id_ = 16;
  std::vector<char> buffer_;

  std::mutex jobs_mutex_;
  std::condition_variable jobs_cv_;
  std::deque<Job> jobs_;
  std::mutex done_mutex_;
  std::vector<Done> done_;
};

}  // namespace glimmerdeck::lan
