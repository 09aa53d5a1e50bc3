#include "lan/event_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

auto loop_log() { return core::logger("glimmerdeck_lib::share::server"); }

constexpr std::uint64_t kListenerKey = 1;
constexpr std::uint64_t kWakeKey = 2;
// Bytes read from one connection per wake-up, so a fast sender cannot starve
// the others.
constexpr std::size_t kReadChunk = 256 * 1024;
// After a reply, what the client still sends is read and dropped for at
// most this long, so it sees the reply instead of a reset.
constexpr auto kDrainTime = milliseconds(300);
constexpr std::uint64_t kDrainBytes = 4u << 20;

bool transient_accept_error(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
         err == EAGAIN || err == EPROTO;
}

std::string address_key(const Connection& c) { return c.remote ? c.remote->ip : std::string(); }

LanReply call_handler(const RequestHandler& handler, LanRequest& req) {
  try {
    return handler(req);
  } catch (const AppError& e) {
    return LanReply::text(500, e.printed());
  } catch (const std::exception& e) {
    loop_log()->error("lan request failed: {}", e.what());
    return LanReply::text(500, "internal error");
  }
}

}  // namespace

ServerLoop::ServerLoop(int listener, ServerOptions options, LanService service)
    : listener_(listener),
      options_(std::move(options)),
      service_(std::move(service)),
      cuts_(options_.warn_interval),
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
}

ServerLoop::~ServerLoop() {
  conns_.clear();
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

void ServerLoop::stop() {
  stopping_ = true;
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  jobs_cv_.notify_all();
}

void ServerLoop::post(Job job) {
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(job));
  }
  jobs_cv_.notify_one();
}

void ServerLoop::post_done(Done done) {
  {
    std::lock_guard lock(done_mutex_);
    done_.push_back(std::move(done));
  }
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

// ---- the serving thread ----------------------------------------------------

void ServerLoop::run_serving() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(jobs_mutex_);
      jobs_cv_.wait(lock, [&] { return !jobs_.empty() || network_ended_ || stopping_; });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (auto* head = std::get_if<HeadJob>(&job)) {
      HeadVerdict verdict;
      try {
        verdict = service_.head(head->request);
      } catch (const AppError& e) {
        verdict.reply = LanReply::text(500, e.printed());
      } catch (const std::exception& e) {
        loop_log()->error("lan request failed: {}", e.what());
        verdict.reply = LanReply::text(500, "internal error");
      }
      post_done({head->conn, std::move(verdict), std::nullopt});
    } else {
      auto& r = std::get<RequestJob>(job);
      r.request.body = r.body.get();
      LanReply reply = call_handler(service_.handle, r.request);
      // The body (and its file) goes before the next request is taken.
      r.request.body = nullptr;
      r.body.reset();
      post_done({r.conn, std::nullopt, std::move(reply)});
    }
  }
}

// ---- the network thread: connections --------------------------------------

void ServerLoop::adopt(int fd) { take(fd, Clock::now()); }

void ServerLoop::take(int fd, Clock::time_point now) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  std::optional<RemoteAddress> remote;
  char ip[INET_ADDRSTRLEN];
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip))
    remote = RemoteAddress{ip, ntohs(peer.sin_port)};
  auto c = std::make_unique<Connection>(fd, std::move(remote), now);
  const std::string key = address_key(*c);
  if (!make_room(key, now)) return;  // `c` closes the new socket
  c->id = next_id_++;
  ++per_address_[key];
  Connection& ref = *c;
  conns_.emplace(c->id, std::move(c));
  watch(ref);
}

// Closes the oldest idle connection under a cap the new one from `address`
// would pass; false when the cap is full of busy ones. Only a connection of
// the same address gives way to the per-address cap.
bool ServerLoop::make_room(const std::string& address, Clock::time_point) {
  auto oldest_idle = [&](bool same_address) {
    Connection* best = nullptr;
    for (auto& [id, c] : conns_) {
      if (!c->idle() || (same_address && address_key(*c) != address)) continue;
      if (!best || c->last_read < best->last_read) best = c.get();
    }
    return best;
  };
  auto it = per_address_.find(address);
  if (it != per_address_.end() && it->second >= options_.max_per_address) {
    Connection* victim = oldest_idle(true);
    if (!victim) return false;
    close(victim->id);
  }
  if (conns_.size() >= options_.max_connections) {
    Connection* victim = oldest_idle(false);
    if (!victim) return false;
    close(victim->id);
  }
  return true;
}

void ServerLoop::close(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  auto a = per_address_.find(address_key(*it->second));
  if (a != per_address_.end() && --a->second == 0) per_address_.erase(a);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second->fd, nullptr);
  interest_.erase(id);
  conns_.erase(it);
}

void ServerLoop::watch(Connection& c) {
  std::uint32_t events = 0;
  switch (c.phase) {
    case Connection::Phase::Head:
    case Connection::Phase::Drain:
      events = EPOLLIN;
      break;
    case Connection::Phase::Body:
      events = EPOLLIN | (c.interim.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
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

void ServerLoop::accept_all() {
  if (listener_ < 0 || stopping_) return;
  for (;;) {
    auto now = Clock::now();
    if (now < listener_paused_until_) return;
    int err = options_.accept_fault ? options_.accept_fault() : 0;
    if (err == 0) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        take(fd, now);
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

// ---- the network thread: requests -----------------------------------------

void ServerLoop::on_readable(Connection& c, Clock::time_point now) {
  const std::size_t want = c.phase == Connection::Phase::Head ? 16 * 1024 : kReadChunk;
  ssize_t n;
  do {
    n = ::recv(c.fd, buffer_.data(), want, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n > 0) {
    c.last_read = now;
    if (!c.first_byte) c.first_byte = now;
  }
  std::string_view bytes(buffer_.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  switch (c.phase) {
    case Connection::Phase::Head: {
      if (n <= 0) {
        // The client finished or failed: with nothing sent it is just gone;
        // a head cut short is answered 400.
        if (n == 0 && c.reader.head_cut_short() == RequestReader::Step::Bad) {
          start_reply(c, LanReply::text(400, "bad request"), now);
        } else {
          close(c.id);
        }
        return;
      }
      auto step = c.reader.feed_head(bytes);
      if (step == RequestReader::Step::Bad) {
        c.body_refused = true;
        start_reply(c, LanReply::text(400, "bad request"), now);
      } else if (step == RequestReader::Step::Done) {
        on_head(c, now);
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
        to_router(c);
        return;
      }
      c.body_received += static_cast<std::uint64_t>(n);
      feed_body(c, bytes, now);
      return;
    case Connection::Phase::Drain:
      c.drained += static_cast<std::uint64_t>(std::max<ssize_t>(n, 0));
      if (n <= 0 || c.drained >= kDrainBytes) close(c.id);
      return;
    default:
      return;
  }
}

void ServerLoop::on_head(Connection& c, Clock::time_point now) {
  std::optional<RemoteAddress> remote = c.remote;
  c.request = c.reader.request();
  c.request.remote = remote;
  if (!c.reader.has_body()) {
    c.body = std::make_shared<BodySpool>(c.reader.declared_length(), std::filesystem::path());
    c.body->finish();
    to_router(c);
    return;
  }
  if (service_.head) {
    c.phase = Connection::Phase::HeadCheck;
    watch(c);
    LanRequest head = c.request;
    post(HeadJob{c.id, std::move(head)});
    return;
  }
  BodyPlan plan;
  plan.cap = options_.body_cap;
  start_body(c, plan, now);
}

void ServerLoop::start_body(Connection& c, const BodyPlan& plan, Clock::time_point now) {
  c.body_cap = plan.cap;
  auto declared = c.reader.declared_length();
  c.body = std::make_shared<BodySpool>(declared, plan.spool_dir, plan.on_piece);
  if (declared && *declared > plan.cap) {
    // Refused on the declared length alone: the client is never asked for it.
    c.body_refused = true;
    c.body->fail("body over its cap");
    to_router(c);
    return;
  }
  c.phase = Connection::Phase::Body;
  // The body's time runs from here: the server's own work before it is not
  // the client's to pay.
  c.body_budget = {now, options_.transfer_grace, options_.transfer_rate};
  if (c.reader.expects_continue()) c.interim = "HTTP/1.1 100 Continue\r\n\r\n";
  feed_body(c, {}, now);
  if (conns_.count(c.id) && c.phase == Connection::Phase::Body) {
    watch(c);
    if (!c.interim.empty()) on_writable(c, now);
  }
}

void ServerLoop::feed_body(Connection& c, std::string_view bytes, Clock::time_point) {
  RequestReader::Step step;
  try {
    step = c.reader.feed_body(bytes, [&](std::string_view piece) {
      if (c.body->size() + piece.size() > c.body_cap) throw AppError::io("body over its cap");
      c.body->append(piece);
    });
  } catch (const AppError& e) {
    c.body_refused = true;
    c.body->fail(e.text());
    to_router(c);
    return;
  }
  if (step == RequestReader::Step::NeedMore) return;
  if (step == RequestReader::Step::Bad) {
    c.body_refused = true;
    c.body->fail("bad chunked body");
  } else {
    c.body->finish();
  }
  to_router(c);
}

void ServerLoop::to_router(Connection& c) {
  c.phase = Connection::Phase::Routing;
  c.interim.clear();
  watch(c);
  LanRequest req = std::move(c.request);
  c.request = LanRequest{};
  c.request.method = req.method;  // kept for the reply (HEAD)
  post(RequestJob{c.id, std::move(req), std::move(c.body)});
}

void ServerLoop::start_reply(Connection& c, LanReply reply, Clock::time_point now) {
  c.phase = Connection::Phase::Reply;
  c.writer = std::make_unique<ReplyWriter>(std::move(reply), c.request.method == "HEAD");
  c.reply_budget = {now, options_.transfer_grace, options_.transfer_rate};
  watch(c);
  on_writable(c, now);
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
  switch (c.writer->write_some(c.fd)) {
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
  // The end of the reply is the end of the connection; what the client still
  // sends is read and dropped for a moment so that it sees the reply rather
  // than a reset.
  ::shutdown(c.fd, SHUT_WR);
  c.writer.reset();
  c.phase = Connection::Phase::Drain;
  c.drain_until = now + kDrainTime;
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
    if (d.reply) {
      start_reply(c, std::move(*d.reply), now);
    } else if (d.verdict) {
      if (d.verdict->reply) {
        // Answered from the head: the body is never read.
        c.body_refused = true;
        start_reply(c, std::move(*d.verdict->reply), now);
      } else {
        c.request.route_state = std::move(d.verdict->state);
        start_body(c, d.verdict->plan, now);
      }
    }
  }
}

// ---- the network thread: time ----------------------------------------------

void ServerLoop::enforce_deadlines(Clock::time_point now) {
  const bool others = conns_.size() > 1;
  std::vector<std::uint64_t> ended;
  for (auto& [id, c] : conns_) {
    // A connection that has sent nothing gives way after the idle time to
    // any other that is open.
    if (c->phase == Connection::Phase::Head && !c->first_byte && others && now >= c->accepted + options_.idle_time) {
      cut_at_deadline(*c, kIdleDeadline, cuts_);
      ended.push_back(id);
      continue;
    }
    auto due = c->deadline(options_.head_time);
    if (!due || now < *due) continue;
    switch (c->phase) {
      case Connection::Phase::Head:
        cut_at_deadline(*c, c->first_byte ? kHeadDeadline : kIdleDeadline, cuts_);
        break;
      case Connection::Phase::Body:
        cut_at_deadline(*c, kBodyDeadline, cuts_);
        break;
      case Connection::Phase::Reply:
        cut_at_deadline(*c, kReplyDeadline, cuts_);
        break;
      default:
        break;  // a drain that ran out: closed quietly
    }
    ended.push_back(id);
  }
  for (auto id : ended) close(id);
}

int ServerLoop::next_timeout(Clock::time_point now) const {
  Clock::time_point wake = Clock::time_point::max();
  const bool others = conns_.size() > 1;
  for (const auto& [id, c] : conns_) {
    if (auto due = c->deadline(options_.head_time)) wake = std::min(wake, *due);
    if (c->phase == Connection::Phase::Head && !c->first_byte && others)
      wake = std::min(wake, c->accepted + options_.idle_time);
  }
  if (listener_ >= 0 && now < listener_paused_until_) wake = std::min(wake, listener_paused_until_);
  if (wake == Clock::time_point::max()) return -1;
  // Rounded up, so the loop does not wake just before a deadline.
  return static_cast<int>(std::clamp<long long>(std::chrono::ceil<milliseconds>(wake - now).count(), 0, 1 << 30));
}

void ServerLoop::run_network() {
  std::vector<epoll_event> events(64);
  // A first accept before any wait: a listener that fails at once ends the loop.
  accept_all();
  while (!stopping_) {
    auto now = Clock::now();
    enforce_deadlines(now);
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
  conns_.clear();
  interest_.clear();
  per_address_.clear();
  {
    std::lock_guard lock(jobs_mutex_);
    network_ended_ = true;
  }
  jobs_cv_.notify_all();
}

}  // namespace glimmerdeck::lan
