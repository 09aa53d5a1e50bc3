#pragma once
// The threads of a LAN server. The network thread waits on every connection
// at once (epoll): it accepts (admission.h), parses heads, reads body bytes,
// writes replies and closes connections at their deadlines (deadlines.h). It
// only moves bytes: body pieces go to the body worker, which spools and
// digests them while reading from that socket pauses, and requests go, once
// their head (and body, where the route reads one) has arrived, to a small
// pool of handler threads, so that no handler waits on another. A handler
// writes what the socket takes of its reply at once (a small reply, the head
// and the start of a file); what is left goes back to the network thread,
// which writes it as the client takes it.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lan/admission.h"
#include "lan/connection.h"
#include "lan/deadlines.h"
#include "lan/server.h"
#include "lan/worker_pool.h"

namespace glimmerdeck::lan {

class ServerLoop {
 public:
  // `listener`: a bound, listening, non-blocking socket the caller owns, or
  // -1 for none (the loop then ends with its last connection).
  ServerLoop(int listener, ServerOptions options, LanService service);
  ~ServerLoop();
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

  // Takes a connected socket as if accepted (before run()).
  void adopt(int fd);
  // The network thread's body: returns when the listener fails, stop() is
  // called, or (without a listener) no connection is left.
  void run();
  // Ends the loop soon; callable from any thread.
  void stop();

 private:
  // What a worker hands back to the network thread.
  struct Done {
    std::uint64_t conn;
    std::optional<HeadVerdict> verdict;  // a head check's
    // A handler's reply, as far as its thread wrote it: when it started, and
    // whether it is out (the sending side then shut), waits on the client,
    // or failed.
    std::unique_ptr<ReplyWriter> writer;
    ReplyWriter::Step written = ReplyWriter::Step::Failed;
    Clock::time_point reply_started;
    // A body piece taken in: the reader's step, or why the body failed.
    RequestReader::Step piece = RequestReader::Step::NeedMore;
    std::optional<std::string> piece_failure;
    // A request whose client had gone, dropped before its handler ran.
    bool dropped = false;
  };

  void accept_all();
  // Admits a connection, not yet watched: the one taken, or null when it
  // was refused (and closed), which is only once the handlers' finished
  // work has been taken in.
  Connection* take(int fd, std::optional<RemoteAddress> remote, Clock::time_point now);
  void on_readable(Connection& c, Clock::time_point now);
  void on_head(Connection& c);
  void start_body(Connection& c, const BodyPlan& plan, Clock::time_point now);
  // Hands the connection's next `length` body bytes (in its piece buffer)
  // to the body worker.
  void send_piece(Connection& c, std::size_t length, Clock::time_point now);
  void piece_back(Connection& c, const Done& done, Clock::time_point now);
  void to_handler(Connection& c);
  void start_reply(Connection& c, LanReply reply, Clock::time_point now);
  void handler_wrote(Connection& c, Done& done, Clock::time_point now);
  void on_writable(Connection& c, Clock::time_point now);
  void finish_reply(Connection& c, Clock::time_point now);
  void drain(Connection& c, Clock::time_point now);
  void take_done(Clock::time_point now);
  int next_timeout(Clock::time_point now) const;
  void watch(Connection& c);
  void unwatch(Connection& c);
  // Closes a connection and gives its place under the caps back; one with
  // a handler (or head check) out is only marked gone, and closed when the
  // handler is done.
  void close(std::uint64_t id);
  void release_body(Connection& c);
  void post_done(Done done);

  int listener_;
  ServerOptions options_;
  LanService service_;
  CutLog cuts_;
  Admission admission_;
  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  Clock::time_point listener_paused_until_{};
  bool listener_watched_ = true;

  Connections conns_;
  std::map<std::uint64_t, std::uint32_t> interest_;
  std::uint64_t next_id_ = 16;
  std::vector<char> buffer_;

  std::mutex done_mutex_;
  std::vector<Done> done_;

  // Stopped first when the loop goes: their tasks post to the members above.
  std::unique_ptr<WorkerPool> intake_;
  std::unique_ptr<WorkerPool> handlers_;
};

}  // namespace glimmerdeck::lan
