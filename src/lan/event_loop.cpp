#include "lan/event_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/error.h"
#include "core/logging.h"

namespace glimmerdeck::lan {

using std::chrono::milliseconds;

namespace {

auto loop_log() { return core::logger("glimmerdeck_lib::lan::server"); }

constexpr std::uint64_t kListenerKey = 1;
constexpr std::uint64_t kWakeKey = 2;
// Bytes read from one connection per wake-up, so a fast sender cannot starve
// the others.
constexpr std::size_t kReadChunk = 256 * 1024;
// Connections accepted per wake-up: the clients answered meanwhile may be
// back at once, and the replies, bodies and deadlines of the others must not
// wait on an accept queue that never runs dry.
constexpr int kAcceptBatch = 16;
// Threads that take body pieces in.
constexpr std::size_t kIntakeThreads = 2;
// Reply bytes the network thread sends to one connection per wake-up, so
// that a client reading as fast as loopback allows shares the thread with
// everyone else rather than holding it for its whole download.
constexpr std::uint64_t kWriteBudget = 1u << 20;
// Reply bytes a handler thread sends itself before the network thread takes
// over: a typical photo whole, while a large download never holds a handler
// (which the next requests wait for) for long.
constexpr std::uint64_t kHandlerWriteBudget = 2u << 20;
// Handler threads lent, beyond the pool's own, to handlers that wait for a
// scarce shared resource (see HandlerWait): more than such a resource's
// bounded queue ever holds.
constexpr std::size_t kMaxWaitingHandlers = 48;

// Handlers run side by side on 2 to 4 threads, as the cores allow.
std::size_t handler_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
}

bool transient_accept_error(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
         err == EAGAIN || err == EPROTO;
}

// A failure's own text can name local paths and tables: the peer gets a
// fixed text, the log the detail.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const AppError& e) {
    loop_log()->error("lan request failed: {}", e.printed());
  } catch (const std::exception& e) {
    loop_log()->error("lan request failed: {}", e.what());
  }
  return LanReply::text(500, "internal error");
}

// The client reset or hung up both ways (a client that only ended its
// sending side still waits for the reply).
bool client_gone(const SocketHold& socket) {
  if (socket.gone) return true;
  pollfd p{socket.fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// The answer to a request that finds every handler busy and the queue for
// them full: try again shortly.
LanReply busy_reply() {
  LanReply reply = LanReply::text(503, "server busy");
  reply.add_header("Retry-After: 1");
  return reply;
}

}  // namespace

ServerLoop::ServerLoop(int listener, ServerOptions options, LanService service)
    : listener_(listener),
      options_(std::move(options)),
      service_(std::move(service)),
      cuts_(options_.warn_interval),
      admission_(options_.max_per_address, options_.max_connections),
      buffer_(kReadChunk) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) throw AppError::from_errno(errno, "lan server");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  if (listener_ >= 0) {
    ev.data.u64 = kListenerKey;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev);
  }
  intake_ = std::make_unique<WorkerPool>(kIntakeThreads);
  handlers_ = std::make_unique<WorkerPool>(handler_threads(), kMaxWaitingHandlers);
}

ServerLoop::~ServerLoop() {
  handlers_.reset();
  intake_.reset();
  conns_.clear();
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

void ServerLoop::stop() {
  stopping_ = true;
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void ServerLoop::post_done(Done done) {
  bool first;
  {
    std::lock_guard lock(done_mutex_);
    first = done_.empty();
    done_.push_back(std::move(done));
  }
  // One wake-up for a batch: the loop reads the event before it takes the batch.
  if (!first) return;
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

// ---- connections -------------------------------------------------------------

namespace {

// The remote address of an IPv4 peer.
std::optional<RemoteAddress> remote_of(const sockaddr_in& peer, socklen_t len) {
  char ip[INET_ADDRSTRLEN];
  if (len < sizeof peer || peer.sin_family != AF_INET || !::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip))
    return std::nullopt;
  return RemoteAddress{ip, ntohs(peer.sin_port)};
}

}  // namespace

void ServerLoop::adopt(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) len = 0;
  if (Connection* c = take(fd, remote_of(peer, len), Clock::now())) watch(*c);
}

Connection* ServerLoop::take(int fd, std::optional<RemoteAddress> remote, Clock::time_point now) {
  auto c = std::make_unique<Connection>(fd, std::move(remote), now);
  const std::string key = address_key(*c);
  auto make_room = [&] { return admission_.make_room(conns_, key, [this](std::uint64_t id) { close(id); }); };
  // While this thread takes a run of connections, handlers answer them, and
  // a client can be back with its next request before the loop has seen its
  // last one answered: the handlers' finished work is taken in (their
  // connections then make room) before a newcomer is refused.
  if (!make_room()) {
    take_done(now);
    if (!make_room()) return nullptr;  // `c` closes the socket
  }
  c->id = next_id_++;
  admission_.taken(key);
  Connection& ref = *c;
  conns_.emplace(c->id, std::move(c));
  return &ref;
}

void ServerLoop::close(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Connection& c = *it->second;
  if (c.phase == Connection::Phase::HeadCheck || c.phase == Connection::Phase::Routing) {
    // A handler holds work of this connection (and its socket): it keeps
    // its place under the caps until the handler is done.
    c.socket->gone = true;
    unwatch(c);
#if GLIMMERDECK_TEST_HOOKS
    // Let go of here: the socket is the handler's alone from now on.
    if (options_.dropped_hook) options_.dropped_hook(c.fd);
#endif
    return;
  }
  admission_.closed(address_key(c));
  unwatch(c);
  release_body(c);
#if GLIMMERDECK_TEST_HOOKS
  const int fd = c.fd;
  const bool reported = c.socket && c.socket->gone;
  conns_.erase(it);
  if (options_.dropped_hook && !reported) options_.dropped_hook(fd);
#else
  conns_.erase(it);
#endif
}

void ServerLoop::release_body(Connection& c) {
  // A spooled body can be gigabytes of file: freeing it is disk work, which
  // the network thread never does.
  if (c.body && intake_) intake_->post([body = std::move(c.body)] {});
}

void ServerLoop::watch(Connection& c) {
  std::uint32_t events = 0;
  switch (c.phase) {
    case Connection::Phase::Head:
    case Connection::Phase::Drain:
      events = EPOLLIN;
      break;
    case Connection::Phase::Body:
      events = (c.piece_out ? 0u : static_cast<std::uint32_t>(EPOLLIN)) |
               (c.interim.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
      break;
    case Connection::Phase::Reply:
      events = EPOLLOUT;
      break;
    case Connection::Phase::HeadCheck:
    case Connection::Phase::Routing:
      events = 0;
      break;
  }
  auto it = interest_.find(c.id);
  if (it == interest_.end()) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    interest_[c.id] = events;
  } else if (it->second != events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    it->second = events;
  }
}

// Off the poll set altogether (a hang-up is reported even with no events asked).
void ServerLoop::unwatch(Connection& c) {
  if (interest_.erase(c.id)) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
}

void ServerLoop::accept_all() {
  if (listener_ < 0 || stopping_) return;
  // The listener stays readable while connections wait: the rest are taken
  // at the next wake-up.
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    auto now = Clock::now();
    if (now < listener_paused_until_) return;
    int err = options_.accept_fault ? options_.accept_fault() : 0;
    if (err == 0) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
#if GLIMMERDECK_TEST_HOOKS
        if (options_.accepted_hook) options_.accepted_hook(fd);
#endif
        // A client usually sends its request with the connection: it is read
        // now rather than after another wait, and the socket is watched for
        // what its phase then needs.
        if (Connection* c = take(fd, remote_of(peer, len), now)) {
          const std::uint64_t id = c->id;
          on_readable(*c, now);
          if (auto it = conns_.find(id); it != conns_.end()) watch(*it->second);
        }
        continue;
      }
      err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;  // the queue is empty
    }
    if (stopping_) return;
    if (transient_accept_error(err)) {
      loop_log()->warn("lan server: accept failed, retrying: {}", std::strerror(err));
      // The listener rests instead of the thread: the others go on.
      listener_paused_until_ = now + options_.accept_backoff;
      return;
    }
    loop_log()->error("lan server: accept failed, listener closed: {}", std::strerror(err));
    stopping_ = true;
    return;
  }
}

// ---- requests ----------------------------------------------------------------

void ServerLoop::on_readable(Connection& c, Clock::time_point now) {
  if (c.phase == Connection::Phase::Body && c.piece_out) {
    // A hang-up while a piece is out: seen again once the piece is back.
    unwatch(c);
    return;
  }
  const std::size_t want = c.phase == Connection::Phase::Head ? 16 * 1024 : kReadChunk;
  // Body bytes are read into the connection's own buffer, which goes to the
  // body worker and back (one buffer per body, however many pieces).
  char* into = buffer_.data();
  if (c.phase == Connection::Phase::Body) {
    if (!c.piece_buffer) c.piece_buffer = std::make_shared<std::vector<char>>(kReadChunk);
    into = c.piece_buffer->data();
  }
  ssize_t n;
  do {
    n = ::recv(c.fd, into, want, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n > 0) {
    c.last_read = now;
    if (!c.first_byte) c.first_byte = now;
  }
  std::string_view bytes(into, n > 0 ? static_cast<std::size_t>(n) : 0);
  switch (c.phase) {
    case Connection::Phase::Head: {
      if (n <= 0) {
        // The client finished or failed: with nothing sent it is just gone;
        // a head cut short is answered 400.
        if (n == 0 && c.reader->head_cut_short() == RequestReader::Step::Bad) {
          start_reply(c, LanReply::text(400, "bad request"), now);
        } else {
          close(c.id);
        }
        return;
      }
      auto step = c.reader->feed_head(bytes);
      if (step == RequestReader::Step::Bad) {
        const int status = c.reader->bad_status();
        start_reply(c, LanReply::text(status, status == 501 ? "not implemented" : "bad request"), now);
      } else if (step == RequestReader::Step::Done) {
        on_head(c);
      }
      return;
    }
    case Connection::Phase::Body:
      if (n < 0) {
        close(c.id);
        return;
      }
      if (n == 0) {
        // Cut short of its length: the handler's reads fail.
        c.body->fail("partial message");
        to_handler(c);
        return;
      }
      c.body_received += static_cast<std::uint64_t>(n);
      send_piece(c, bytes.size(), now);
      return;
    case Connection::Phase::Drain:
      if (n <= 0) close(c.id);
      return;
    default:
      return;
  }
}

void ServerLoop::on_head(Connection& c) {
  std::optional<RemoteAddress> remote = c.remote;
  c.request = c.reader->request();
  c.request.remote = remote;
  if (!c.reader->has_body()) {
    c.body = std::make_shared<BodySpool>(c.reader->declared_length(), std::filesystem::path());
    c.body->finish();
    to_handler(c);
    return;
  }
  if (!service_.head) {
    BodyPlan plan;
    plan.cap = options_.body_cap;
    start_body(c, plan, Clock::now());
    return;
  }
  if (handlers_->queued() >= options_.max_queued) {
    start_reply(c, busy_reply(), Clock::now());
    return;
  }
  // The route decides from the head, on a handler thread, before a body byte is read.
  c.phase = Connection::Phase::HeadCheck;
  watch(c);
  handlers_->post([this, id = c.id, head = c.request]() mutable {
    HeadVerdict verdict;
    try {
      verdict = service_.head(head);
    } catch (const AppError& e) {
      loop_log()->error("lan request failed: {}", e.printed());
      verdict.reply = LanReply::text(500, "internal error");
    } catch (const std::exception& e) {
      loop_log()->error("lan request failed: {}", e.what());
      verdict.reply = LanReply::text(500, "internal error");
    }
    Done done{id};
    done.verdict = std::move(verdict);
    post_done(std::move(done));
  });
}

void ServerLoop::start_body(Connection& c, const BodyPlan& plan, Clock::time_point now) {
  c.body_cap = plan.cap;
  auto declared = c.reader->declared_length();
  c.body = std::make_shared<BodySpool>(declared, plan.spool_dir, plan.on_piece);
  if (declared && *declared > plan.cap) {
    // Refused on the declared length alone: the client is never asked for it.
    c.body->fail("body over its cap");
    to_handler(c);
    return;
  }
  c.phase = Connection::Phase::Body;
  // The body's time runs from here: the server's own work before it is not
  // the client's to pay.
  c.body_budget = {now, options_.transfer_grace, options_.transfer_rate};
  if (c.reader->expects_continue()) c.interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // What came with the head goes first.
  send_piece(c, 0, now);
  if (!c.interim.empty()) on_writable(c, now);
}

void ServerLoop::send_piece(Connection& c, std::size_t length, Clock::time_point now) {
  c.piece_out = true;
  c.piece_since = now;
  watch(c);
  // The route's state goes along: the body's piece hook may write to it.
  intake_->post([this, id = c.id, reader = c.reader, body = c.body, state = c.request.route_state,
                 cap = c.body_cap, buffer = c.piece_buffer, length] {
    Done done{id};
    try {
      const std::string_view bytes(buffer ? buffer->data() : nullptr, length);
      done.piece = reader->feed_body(bytes, [&](std::string_view piece) {
        if (body->size() + piece.size() > cap) throw AppError::io("body over its cap");
        body->append(piece);
      });
      if (done.piece == RequestReader::Step::Bad) done.piece_failure = "bad chunked body";
    } catch (const AppError& e) {
      done.piece_failure = e.text();
    }
    post_done(std::move(done));
  });
}

void ServerLoop::piece_back(Connection& c, const Done& done, Clock::time_point now) {
  c.piece_out = false;
  // The time the piece spent with the worker was the server's.
  c.body_budget.start += now - c.piece_since;
  if (done.piece_failure) {
    c.body->fail(*done.piece_failure);
    to_handler(c);
  } else if (done.piece == RequestReader::Step::Done) {
    c.body->finish();
    to_handler(c);
  } else {
    watch(c);
  }
}

void ServerLoop::to_handler(Connection& c) {
  c.interim.clear();
  c.piece_buffer.reset();
  if (handlers_->queued() >= options_.max_queued) {
    release_body(c);
    start_reply(c, busy_reply(), Clock::now());
    return;
  }
  c.phase = Connection::Phase::Routing;
  watch(c);
  LanRequest req = std::move(c.request);
  c.request = LanRequest{};
  c.request.method = req.method;  // kept for the reply (HEAD)
  // The socket stays open while the handler writes, even if the connection
  // is closed meanwhile (the client hung up): the descriptor is never reused
  // under it.
  handlers_->post([this, id = c.id, socket = c.socket, req = std::move(req), body = std::move(c.body)]() mutable {
    if (service_.only_reads && client_gone(*socket) && service_.only_reads(req)) {
      // Nobody is left to read the answer, and asking changes nothing.
      Done done{id};
      done.dropped = true;
      socket.reset();
      post_done(std::move(done));
      return;
    }
    req.body = body.get();
    LanReply reply = guarded([&] { return service_.handle(req); });
    // The body (and its file) goes before the answer is sent.
    req.body = nullptr;
    body.reset();
    // The network thread has nothing of this connection to do until the
    // handler is done: no event is asked for and no deadline runs. The reply
    // goes out from here as far as the socket takes it, without a trip
    // through the loop; its clock starts now.
    Done done{id};
    done.reply_started = Clock::now();
    done.writer = std::make_unique<ReplyWriter>(std::move(reply), req.method == "HEAD");
    done.written = done.writer->write_some(socket->fd, kHandlerWriteBudget);
    if (done.written == ReplyWriter::Step::Done) ::shutdown(socket->fd, SHUT_WR);
    socket.reset();
    post_done(std::move(done));
  });
}

void ServerLoop::start_reply(Connection& c, LanReply reply, Clock::time_point now) {
  c.phase = Connection::Phase::Reply;
  c.writer = std::make_unique<ReplyWriter>(std::move(reply), c.request.method == "HEAD");
  c.reply_budget = {now, options_.transfer_grace, options_.transfer_rate};
  watch(c);
  on_writable(c, now);
}

void ServerLoop::handler_wrote(Connection& c, Done& done, Clock::time_point now) {
  c.phase = Connection::Phase::Reply;  // the handler is done with it
  switch (done.written) {
    case ReplyWriter::Step::Done:
      drain(c, now);
      return;
    case ReplyWriter::Step::Failed:
      close(c.id);
      return;
    case ReplyWriter::Step::Blocked:
      // The rest goes out as the client takes it, on the reply's clock.
      c.writer = std::move(done.writer);
      c.reply_budget = {done.reply_started, options_.transfer_grace, options_.transfer_rate};
      watch(c);
      return;
  }
}

void ServerLoop::on_writable(Connection& c, Clock::time_point now) {
  if (c.phase == Connection::Phase::Body) {
    while (!c.interim.empty()) {
      ssize_t n = ::send(c.fd, c.interim.data(), c.interim.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        close(c.id);
        return;
      }
      c.interim.erase(0, static_cast<std::size_t>(n));
    }
    watch(c);
    return;
  }
  if (c.phase != Connection::Phase::Reply) return;
  switch (c.writer->write_some(c.fd, kWriteBudget)) {
    case ReplyWriter::Step::Blocked:
      return;
    case ReplyWriter::Step::Failed:
      // The client went away, or the source failed: nothing to tell it.
      close(c.id);
      return;
    case ReplyWriter::Step::Done:
      finish_reply(c, now);
      return;
  }
}

void ServerLoop::finish_reply(Connection& c, Clock::time_point now) {
  ::shutdown(c.fd, SHUT_WR);
  drain(c, now);
}

void ServerLoop::drain(Connection& c, Clock::time_point now) {
  // The end of the reply is the end of the connection. What the client still
  // sends (a body answered from its head) is read and dropped while it keeps
  // coming, so that it reads the reply rather than a reset.
  c.writer.reset();
  c.phase = Connection::Phase::Drain;
  c.drain_started = now;
  watch(c);
}

void ServerLoop::take_done(Clock::time_point now) {
  std::uint64_t count;
  (void)!::read(wake_, &count, sizeof count);
  std::vector<Done> done;
  {
    std::lock_guard lock(done_mutex_);
    done.swap(done_);
  }
  for (auto& d : done) {
    auto it = conns_.find(d.conn);
    if (it == conns_.end()) continue;  // cut meanwhile
    Connection& c = *it->second;
    if (d.dropped || c.socket->gone) {
      // Its client left while the handler had it: its place under the caps
      // is given back now that the handler is done.
      c.phase = Connection::Phase::Drain;
      close(c.id);
    } else if (d.writer) {
      handler_wrote(c, d, now);
    } else if (d.verdict) {
      if (d.verdict->reply) {
        // Answered from the head: the body is never read.
        start_reply(c, std::move(*d.verdict->reply), now);
      } else {
        c.request.route_state = std::move(d.verdict->state);
        start_body(c, d.verdict->plan, now);
      }
    } else {
      piece_back(c, d, now);
    }
  }
}

// ---- the loop ----------------------------------------------------------------

int ServerLoop::next_timeout(Clock::time_point now) const {
  auto wake = next_deadline(conns_, options_);
  if (listener_ >= 0 && now < listener_paused_until_) wake = wake ? std::min(*wake, listener_paused_until_) : listener_paused_until_;
  if (!wake) return -1;
  // Rounded up, so the loop does not wake just before a deadline.
  return static_cast<int>(std::clamp<long long>(std::chrono::ceil<milliseconds>(*wake - now).count(), 0, 1 << 30));
}

void ServerLoop::run() {
  std::vector<epoll_event> events(64);
  // A first accept before any wait: a listener that fails at once ends the loop.
  accept_all();
  while (!stopping_) {
    auto now = Clock::now();
    for (auto id : overdue_connections(conns_, options_, now, cuts_)) close(id);
    if (listener_ < 0 && conns_.empty()) break;
    // While the listener rests after a failure it is not watched (it would
    // wake the loop again and again).
    bool want_listener = listener_ >= 0 && now >= listener_paused_until_;
    if (listener_ >= 0 && want_listener != listener_watched_) {
      epoll_event ev{};
      ev.events = want_listener ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
      ev.data.u64 = kListenerKey;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &ev);
      listener_watched_ = want_listener;
    }
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), next_timeout(now));
    if (n < 0 && errno != EINTR) {
      loop_log()->error("lan server: poll failed, listener closed: {}", std::strerror(errno));
      break;
    }
    now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == kListenerKey) {
        accept_all();
        continue;
      }
      if (key == kWakeKey) {
        take_done(now);
        continue;
      }
      auto it = conns_.find(key);
      if (it == conns_.end()) continue;
      Connection& c = *it->second;
      const std::uint32_t ev = events[i].events;
      if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        if (c.phase == Connection::Phase::Head || c.phase == Connection::Phase::Body ||
            c.phase == Connection::Phase::Drain) {
          on_readable(c, now);
          if (!conns_.count(key)) continue;
        } else if (ev & (EPOLLHUP | EPOLLERR) && !(ev & EPOLLOUT)) {
          close(key);
          continue;
        }
      }
      if (ev & EPOLLOUT) on_writable(c, now);
    }
    if (listener_ >= 0 && now >= listener_paused_until_ && !listener_watched_) accept_all();
  }
  // Workers still busy post to a loop that no longer reads their answers.
  handlers_.reset();
  intake_.reset();
  conns_.clear();
  interest_.clear();
  admission_.clear();
}

}  // namespace glimmerdeck::lan
