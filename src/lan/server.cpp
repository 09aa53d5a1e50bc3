// The LAN server layer: Asio binds the listener, Beast parses requests. One
// thread accepts connections, gathers their request heads side by side with
// poll(), and serves the complete ones one at a time. Reads and writes go
// through a small stream that waits with poll() against a deadline for the
// whole head, body or reply, so a slow or silent client cannot hold the one
// server thread longer than its bytes justify.
#include "lan/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// Beast's parser trips a false maybe-uninitialized report on boost::optional in g++ 12.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "core/error.h"
#include "core/logging.h"

namespace glimmerdeck::lan {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Request heads above this size are refused (a generous browser head is a
// few KiB; cookies for a LAN gallery are none).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kFileChunk = 256 * 1024;
// After a reply to a request whose body was left unread, the rest is read
// and dropped for at most this long, so the client sees the reply instead of
// a reset.
constexpr auto kDrainTime = milliseconds(300);
constexpr std::size_t kDrainBytes = 4u << 20;
// Connections held open while their heads arrive; further ones stay in the
// listen queue until a place frees up.
constexpr std::size_t kMaxWaiting = 64;
// Head bytes read at a time from a waiting connection.
constexpr std::size_t kHeadChunk = 16 * 1024;

auto log() { return core::logger("glimmerdeck_lib::share::server"); }

// The deadlines a connection can be closed at, as logged.
constexpr std::string_view kIdleDeadline = "idle";
constexpr std::string_view kHeadDeadline = "request head";
constexpr std::string_view kBodyDeadline = "request body";
constexpr std::string_view kReplyDeadline = "reply";

// Reports connections closed at a deadline: at most one warning per period,
// which counts the ones closed quietly since the last.
class CutLog {
 public:
  explicit CutLog(milliseconds interval) : interval_(interval) {}
  void note(const std::optional<RemoteAddress>& remote, std::string_view deadline) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    if (logged_ && now - last_ < interval_) {
      ++quiet_;
      return;
    }
    std::string who = remote ? remote->ip + ":" + std::to_string(remote->port) : std::string("a local peer");
    if (quiet_ > 0)
      log()->warn("lan server: closed the connection from {} at its {} deadline ({} more closed at a deadline since "
                  "the last warning)",
                  who, deadline, quiet_);
    else
      log()->warn("lan server: closed the connection from {} at its {} deadline", who, deadline);
    logged_ = true;
    last_ = now;
    quiet_ = 0;
  }

 private:
  std::mutex mutex_;
  milliseconds interval_;
  bool logged_ = false;
  Clock::time_point last_;
  std::uint64_t quiet_ = 0;
};

// Closes at a deadline: logged (within the limit) and reset, so that bytes
// still queued for a client that stopped reading are dropped, not sent on.
void cut_at_deadline(int fd, const std::optional<RemoteAddress>& remote, std::string_view deadline, CutLog& cuts) {
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  cuts.note(remote, deadline);
}

// The time `bytes` earn at `rate` bytes per second.
Clock::duration earned(std::uint64_t bytes, std::uint64_t rate) {
  if (rate == 0) return Clock::duration::zero();
  // Capped well past any body the server takes, so the product cannot overflow.
  bytes = std::min<std::uint64_t>(bytes, 1ull << 40);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(bytes * 1'000'000 / rate));
}

// A connected socket read and written with a deadline. Satisfies Beast's
// SyncReadStream and SyncWriteStream. The deadline is either a fixed time or
// a transfer budget: a start, a grace time and the bytes moved since the
// start at a rate (bytes received when reading; bytes the client has taken,
// i.e. sent and no longer queued in the kernel, when writing).
class DeadlineStream {
 public:
  explicit DeadlineStream(int fd) : fd_(fd) {}
  void set_deadline(Clock::time_point at) {
    budget_ = Budget::None;
    deadline_ = at;
  }
  void start_budget(bool writing, milliseconds grace, std::uint64_t rate) {
    budget_ = writing ? Budget::Write : Budget::Read;
    deadline_ = Clock::now() + grace;
    rate_ = rate;
    base_ = writing ? sent_ : received_;
  }
  // The last failure was the deadline passing.
  bool timed_out() const { return timed_out_; }
  std::uint64_t received() const { return received_; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      return recv_into(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      return send_from(static_cast<const char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes everything or fails, within the current deadline.
  // `more`: further bytes follow at once (the kernel holds a short tail for them).
  bool write_all(const char* data, std::size_t size, bool more = false) {
    while (size > 0) {
      boost::system::error_code ec;
      std::size_t n = send_from(data, size, ec, more ? MSG_MORE : 0);
      if (ec) return false;
      data += n;
      size -= n;
    }
    return true;
  }

  std::size_t recv_into(char* out, std::size_t size, boost::system::error_code& ec) {
    for (;;) {
      ssize_t n = ::recv(fd_, out, size, MSG_DONTWAIT);
      if (n > 0) {
        ec = {};
        received_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (!wait_for(POLLIN, ec)) return 0;
    }
  }
  std::size_t send_from(const char* data, std::size_t size, boost::system::error_code& ec, int flags = 0) {
    for (;;) {
      ssize_t n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
      if (n >= 0) {
        ec = {};
        sent_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (!wait_for(POLLOUT, ec)) return 0;
    }
  }

 private:
  enum class Budget { None, Read, Write };

  Clock::time_point deadline() const {
    switch (budget_) {
      case Budget::None:
        return deadline_;
      case Budget::Read:
        return deadline_ + earned(received_ - base_, rate_);
      case Budget::Write: {
        std::uint64_t moved = sent_ - base_;
        int queued = 0;
        if (::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0)
          moved -= std::min<std::uint64_t>(moved, static_cast<std::uint64_t>(queued));
        return deadline_ + earned(moved, rate_);
      }
    }
    return deadline_;
  }

  // Waits until the socket is ready or the deadline passes. A budget's
  // deadline is looked at afresh after each wait, as bytes taken by the
  // client earn time without waking the writer.
  bool wait_for(short events, boost::system::error_code& ec) {
    for (;;) {
      auto left = std::chrono::ceil<milliseconds>(deadline() - Clock::now()).count();
      if (left <= 0) {
        timed_out_ = true;
        ec = net::error::timed_out;
        return false;
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  Budget budget_ = Budget::None;
  Clock::time_point deadline_ = Clock::now();
  std::uint64_t rate_ = 0;
  std::uint64_t base_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
  bool timed_out_ = false;
};

using Parser = http::request_parser<http::buffer_body>;

class ParserBody final : public RequestBody {
 public:
  ParserBody(DeadlineStream& stream, beast::flat_buffer& buffer, Parser& parser, const ServerOptions& options,
             bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), options_(options), expect_continue_(expect_continue) {
    // A body of declared length is taken straight from the socket into the
    // caller's memory (what the head read left over first), without the
    // parser's staging copy; a chunked body goes through the parser.
    if (!parser_.chunked() && parser_.content_length()) direct_left_ = *parser_.content_length();
  }

  std::size_t read_some(char* out, std::size_t size) override {
    if (finished() || size == 0) return 0;
    if (timed_out_) throw AppError::io("timed out");
    if (!started_) {
      // The body's time runs from the handler's first read, not from the
      // head: the server's own work before it is not the client's to pay.
      started_ = true;
      stream_.start_budget(false, options_.transfer_grace, options_.transfer_rate);
    }
    if (expect_continue_) {
      // The client waits for this before it sends the body.
      expect_continue_ = false;
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!stream_.write_all(kContinue, sizeof kContinue - 1)) fail(stream_.timed_out() ? "timed out" : "write failed");
    }
    if (direct_left_) return read_direct(out, size);
    auto& body = parser_.get().body();
    body.data = out;
    body.size = size;
    body.more = true;
    boost::system::error_code ec;
    http::read(stream_, buffer_, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) fail(ec.message());
    return size - body.size;
  }

  std::optional<std::uint64_t> declared_length() const override {
    auto len = parser_.content_length();
    return len ? std::optional<std::uint64_t>(*len) : std::nullopt;
  }

  // Every byte of the body has been read.
  bool finished() const { return direct_left_ ? *direct_left_ == 0 : parser_.is_done(); }
  // The body did not arrive within its deadline.
  bool timed_out() const { return timed_out_; }

 private:
  [[noreturn]] void fail(const std::string& message) {
    timed_out_ = stream_.timed_out();
    throw AppError::io(message);
  }

  std::size_t read_direct(char* out, std::size_t size) {
    std::uint64_t& left = *direct_left_;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    std::size_t n = 0;
    if (buffer_.size() > 0) {
      n = std::min(want, buffer_.size());
      std::memcpy(out, buffer_.data().data(), n);
      buffer_.consume(n);
    } else {
      boost::system::error_code ec;
      n = stream_.recv_into(out, want, ec);
      if (ec == net::error::eof) fail("partial message");
      if (ec) fail(ec.message());
    }
    left -= n;
    return n;
  }

  DeadlineStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const ServerOptions& options_;
  bool expect_continue_;
  bool started_ = false;
  bool timed_out_ = false;
  std::optional<std::uint64_t> direct_left_;
};

std::string reason_text(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string("Unknown") : std::string(r);
}

// Header names and values never carry line breaks onto the wire.
std::string header_safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  return out;
}

// Sends the reply within the reply budget; false when it was not sent
// whole (the client went away or took too long: nothing to report to it).
bool send_reply(DeadlineStream& stream, const LanReply& reply, bool head_only, const ServerOptions& options) {
  stream.start_budget(true, options.transfer_grace, options.transfer_rate);
  std::uint64_t length = reply.file_body()     ? reply.file_body()->size()
                         : reply.stream_body() ? reply.stream_body()->size()
                                               : reply.body().size();
  std::string head = "HTTP/1.1 " + std::to_string(reply.status()) + " " + reason_text(reply.status()) + "\r\n";
  for (const auto& h : reply.headers()) {
    head += header_safe(h.name);
    head += ": ";
    head += header_safe(h.value);
    head += "\r\n";
  }
  head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  if (head_only) return stream.write_all(head.data(), head.size());
  if (!reply.file_body() && !reply.stream_body()) {
    // A small body goes out with the head in one write; a large one is
    // written from where it lies rather than copied behind the head.
    if (reply.body().size() <= kFileChunk) {
      head += reply.body();
      return stream.write_all(head.data(), head.size());
    }
    return stream.write_all(head.data(), head.size(), true) &&
           stream.write_all(reply.body().data(), reply.body().size());
  }
  if (!stream.write_all(head.data(), head.size(), true)) return false;
  // The body is sent in chunks, never held whole in memory.
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, length)));
  std::uint64_t offset = 0;
  while (offset < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - offset));
    const std::size_t n = reply.file_body() ? reply.file_body()->read_at(chunk.data(), want, offset)
                                            : reply.stream_body()->read(chunk.data(), want);
    // A source that shrank or fails mid-way cannot honour its Content-Length:
    // the connection is cut so the client sees a short body, not a wrong one.
    if (n == 0) return false;
    if (!stream.write_all(chunk.data(), n)) return false;
    offset += n;
  }
  return true;
}

void drain(int fd, DeadlineStream& stream) {
  ::shutdown(fd, SHUT_WR);
  stream.set_deadline(Clock::now() + kDrainTime);
  char sink[16384];
  std::size_t total = 0;
  while (total < kDrainBytes) {
    boost::system::error_code ec;
    std::size_t n = stream.recv_into(sink, sizeof sink, ec);
    if (ec) break;
    total += n;
  }
}

LanReply call_handler(const RequestHandler& handler, LanRequest& req) {
  try {
    return handler(req);
  } catch (const AppError& e) {
    return LanReply::text(500, e.printed());
  } catch (const std::exception& e) {
    log()->error("lan request failed: {}", e.what());
    return LanReply::text(500, "internal error");
  }
}

// One connection: one request, one reply, then the connection ends. `early`
// holds the bytes already read from it; the rest of the head must arrive by
// `head_deadline`. A connection past a deadline is closed without a reply.
void handle_connection(int fd, std::optional<RemoteAddress> remote, std::string_view early,
                       Clock::time_point head_deadline, const RequestHandler& handler, const ServerOptions& options,
                       CutLog& cuts) {
  DeadlineStream stream(fd);
  beast::flat_buffer buffer;
  if (!early.empty()) {
    auto space = buffer.prepare(early.size());
    std::memcpy(space.data(), early.data(), early.size());
    buffer.commit(early.size());
  }
  Parser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kPhotoBodyCap);
  stream.set_deadline(head_deadline);
  boost::system::error_code ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec) {
    // Nothing sent, a silent client or a broken connection: just close.
    if (ec == net::error::timed_out) {
      cut_at_deadline(fd, remote, early.empty() && stream.received() == 0 ? kIdleDeadline : kHeadDeadline, cuts);
      return;
    }
    if (ec == net::error::eof || ec == http::error::end_of_stream) return;
    if (ec.category() == boost::system::system_category()) return;
    // A malformed or oversized head gets a 400 and the loop goes on.
    if (send_reply(stream, LanReply::text(400, "bad request"), false, options)) drain(fd, stream);
    else if (stream.timed_out()) cut_at_deadline(fd, remote, kReplyDeadline, cuts);
    return;
  }
  auto& msg = parser.get();
  LanRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& field : msg) req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  req.remote = remote;
  bool expect_continue = false;
  if (auto e = req.header("Expect")) {
    std::string v = *e;
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    expect_continue = v == "100-continue";
  }
  ParserBody body(stream, buffer, parser, options, expect_continue);
  req.body = &body;
  LanReply reply = call_handler(handler, req);
  if (body.timed_out()) {
    cut_at_deadline(fd, remote, kBodyDeadline, cuts);
    return;
  }
  // A failure while sending means the client went away: nothing to do.
  if (!send_reply(stream, reply, req.method == "HEAD", options)) {
    if (stream.timed_out()) cut_at_deadline(fd, remote, kReplyDeadline, cuts);
    return;
  }
  if (!body.finished() || buffer.size() > 0) drain(fd, stream);
}

bool transient_accept_error(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
         err == EAGAIN || err == EPROTO;
}

// A descriptor closed when its owner goes.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// An accepted connection whose request head is still arriving.
struct Waiting {
  OwnedFd fd;
  std::optional<RemoteAddress> remote;
  Clock::time_point accepted;
  // The last time it was seen with nothing to read; its first byte came
  // after that (perhaps while the thread served another request).
  Clock::time_point seen_quiet;
  std::optional<Clock::time_point> first_byte;
  std::string head;  // bytes read so far: the head, perhaps with the start of a body
  // The head is complete (or too large, or the client stopped sending):
  // ready to be served, from this time on.
  std::optional<Clock::time_point> ready;
  bool closed = false;  // gone without a byte: dropped quietly
};

// Reads what a waiting connection has sent, without blocking. Its head time
// counts from the last moment it was seen quiet, so bytes that waited while
// the thread was busy do not move its deadline later.
void pump(Waiting& w, Clock::time_point now) {
  char chunk[kHeadChunk];
  while (!w.ready && !w.closed) {
    ssize_t n = ::recv(w.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // The peer finished or failed: with nothing sent it is just gone;
      // otherwise the parser gives what it sent its answer.
      if (w.head.empty()) w.closed = true;
      else w.ready = now;
      return;
    }
    if (!w.first_byte) w.first_byte = w.seen_quiet;
    std::size_t from = w.head.size() < 3 ? 0 : w.head.size() - 3;
    w.head.append(chunk, static_cast<std::size_t>(n));
    // The blank line that ends a head (a bare LF included: the parser
    // refuses that at once rather than at the deadline).
    std::string_view seen(w.head);
    seen.remove_prefix(from);
    if (seen.find("\n\n") != std::string_view::npos || seen.find("\n\r\n") != std::string_view::npos ||
        w.head.size() > kHeaderLimit)
      w.ready = now;
  }
}

}  // namespace

// ---- records -------------------------------------------------------------

std::optional<std::string> LanRequest::header(std::string_view name) const {
  auto lower_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  for (const auto& h : headers)
    if (lower_eq(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::string> read_whole_body(LanRequest& req, std::uint64_t cap) {
  auto bytes = read_body_bytes(req, cap);
  if (!bytes) return std::nullopt;
  return std::string(bytes->view());
}

std::optional<BodyBytes> read_body_bytes(LanRequest& req, std::uint64_t cap,
                                         const std::function<void(std::string_view)>& on_piece) {
  BodyBytes out;
  if (!req.body) return out;
  auto declared = req.body->declared_length();
  if (declared && *declared > cap) return std::nullopt;
  std::size_t capacity = static_cast<std::size_t>(declared ? *declared : std::min<std::uint64_t>(cap, 64 * 1024));
  out.data = std::make_unique_for_overwrite<char[]>(capacity);
  try {
    for (;;) {
      if (out.size == capacity) {
        // Full (the declared length reached, or a body of unknown length):
        // one byte more shows whether the body goes on.
        char probe;
        if (req.body->read_some(&probe, 1) == 0) break;
        if (out.size + 1 > cap) return std::nullopt;
        capacity = static_cast<std::size_t>(
            std::min<std::uint64_t>(cap, std::max<std::uint64_t>(2 * static_cast<std::uint64_t>(capacity), 64 * 1024)));
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        std::memcpy(grown.get(), out.data.get(), out.size);
        out.data = std::move(grown);
        out.data[out.size] = probe;
        if (on_piece) on_piece(std::string_view(&out.data[out.size], 1));
        ++out.size;
        continue;
      }
      std::size_t n = req.body->read_some(out.data.get() + out.size, capacity - out.size);
      if (n == 0) break;
      if (on_piece) on_piece(std::string_view(out.data.get() + out.size, n));
      out.size += n;
    }
  } catch (const AppError&) {
    return std::nullopt;
  }
  return out;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileBody::read_at(char* out, std::size_t n, std::uint64_t offset) const {
  for (;;) {
    ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

std::unique_ptr<FileBody> FileBody::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FileBody>(fd, static_cast<std::uint64_t>(st.st_size));
}

LanReply LanReply::text(int status, std::string body) {
  LanReply r;
  r.status_ = status;
  r.body_ = std::move(body);
  r.headers_.push_back({"Content-Type", "text/plain; charset=UTF-8"});
  return r;
}

LanReply LanReply::bytes(int status, std::string body) {
  LanReply r;
  r.status_ = status;
  r.body_ = std::move(body);
  return r;
}

LanReply LanReply::file(std::unique_ptr<FileBody> file) {
  LanReply r;
  r.file_ = std::move(file);
  return r;
}

LanReply LanReply::stream(std::unique_ptr<ReplyStream> stream) {
  LanReply r;
  r.stream_ = std::move(stream);
  return r;
}

void LanReply::add_header(std::string_view line) {
  auto colon = line.find(':');
  std::string name(line.substr(0, colon));
  std::string value;
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    value = std::string(v);
  }
  auto is_ct = [](std::string_view n) {
    static constexpr std::string_view kCt = "content-type";
    if (n.size() != kCt.size()) return false;
    for (std::size_t i = 0; i < n.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(n[i])) != kCt[i]) return false;
    return true;
  };
  if (is_ct(name)) {
    for (auto& h : headers_) {
      if (is_ct(h.name)) {
        h = {std::move(name), std::move(value)};
        return;
      }
    }
  }
  headers_.push_back({std::move(name), std::move(value)});
}

// ---- server --------------------------------------------------------------

struct HttpServer::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
  ServerOptions options;
  std::atomic<bool> closed{false};
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

std::shared_ptr<HttpServer> HttpServer::bind(std::string_view address, ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  boost::system::error_code ec;
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) throw AppError::other("invalid socket address");
  auto ip = net::ip::make_address_v4(std::string(address.substr(0, colon)), ec);
  if (ec) throw AppError::other("invalid socket address");
  unsigned port = 0;
  for (char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) throw AppError::other("invalid socket address");
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535 || colon + 1 == address.size()) throw AppError::other("invalid socket address");
  tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  // Child processes (ffmpeg, …) must not inherit the listener; accepting
  // never blocks (the serving loop waits in poll()).
  if (!ec) ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) ::fcntl(acc.native_handle(), F_SETFL, ::fcntl(acc.native_handle(), F_GETFL) | O_NONBLOCK);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acc.local_endpoint(ec);
  if (ec) throw AppError::other(ec.message());
  std::uint16_t bound = local.port();
  std::shared_ptr<HttpServer> server(new HttpServer(std::move(impl)));
  server->port_ = bound;
  return server;
}

void HttpServer::close() {
  impl_->closed = true;
  // Wakes the thread waiting on the listener (accepting then fails with EINVAL).
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
}

void HttpServer::serve(const RequestHandler& handler) {
  const int listener = impl_->acceptor.native_handle();
  const auto& options = impl_->options;
  CutLog cuts(options.warn_interval);
  std::vector<Waiting> waiting;
  std::vector<pollfd> polls;
  bool listener_ready = false;
  for (;;) {
    // Take in every connection waiting in the listen queue, while there is room.
    while (waiting.size() < kMaxWaiting) {
      int err = options.accept_fault ? options.accept_fault() : 0;
      if (err == 0) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd >= 0) {
          auto at = Clock::now();
          Waiting w{OwnedFd(fd), std::nullopt, at, at, std::nullopt, {}, std::nullopt, false};
          char ip[INET_ADDRSTRLEN];
          if (peer.sin_family == AF_INET && ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip))
            w.remote = RemoteAddress{ip, ntohs(peer.sin_port)};
          waiting.push_back(std::move(w));
          continue;
        }
        err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;  // the queue is empty
      }
      if (impl_->closed) return;
      if (transient_accept_error(err)) {
        log()->warn("lan server: accept failed, retrying: {}", std::strerror(err));
        std::this_thread::sleep_for(options.accept_backoff);
        continue;
      }
      log()->error("lan server: accept failed, listener closed: {}", std::strerror(err));
      return;
    }

    // Close what has run out of time. A connection that has sent nothing
    // gives way after the idle time to any other that is waiting.
    auto now = Clock::now();
    const bool others = waiting.size() > 1 || listener_ready || waiting.size() >= kMaxWaiting;
    for (auto& w : waiting) {
      auto due = [&] {
        if (w.ready || w.closed) return false;
        if (w.first_byte) return now >= *w.first_byte + options.head_time;
        return now >= w.accepted + options.head_time || (others && now >= w.accepted + options.idle_time);
      };
      if (!due()) continue;
      // Bytes that came while the thread served another request are read
      // before the connection is judged: a head they complete is served.
      pump(w, now);
      if (!due()) continue;
      cut_at_deadline(w.fd.get(), w.remote, w.first_byte ? kHeadDeadline : kIdleDeadline, cuts);
      w.closed = true;
    }
    std::erase_if(waiting, [](const Waiting& w) { return w.closed; });

    // Serve the connection whose head completed first.
    auto next = std::min_element(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
      if (a.ready && b.ready) return *a.ready < *b.ready;
      return a.ready.has_value() && !b.ready.has_value();
    });
    if (next != waiting.end() && next->ready) {
      Waiting w = std::move(*next);
      waiting.erase(next);
      try {
        handle_connection(w.fd.get(), w.remote, w.head, *w.first_byte + options.head_time, handler, options, cuts);
      } catch (const std::exception& e) {
        log()->error("lan connection failed: {}", e.what());
      }
      listener_ready = false;
      continue;
    }

    // Wait for bytes, a new connection or the next deadline.
    Clock::time_point wake = Clock::time_point::max();
    for (const auto& w : waiting) {
      if (w.first_byte) {
        wake = std::min(wake, *w.first_byte + options.head_time);
      } else {
        wake = std::min(wake, w.accepted + options.head_time);
        if (now < w.accepted + options.idle_time) wake = std::min(wake, w.accepted + options.idle_time);
      }
    }
    int timeout = -1;
    if (wake != Clock::time_point::max())
      timeout = static_cast<int>(std::clamp<long long>(std::chrono::ceil<milliseconds>(wake - now).count(), 0, 1 << 30));
    polls.clear();
    // With no room left, the listener is only watched for its end (a
    // readable one would wake the loop at once, again and again).
    polls.push_back({listener, static_cast<short>(waiting.size() < kMaxWaiting ? POLLIN : 0), 0});
    for (const auto& w : waiting) polls.push_back({w.fd.get(), POLLIN, 0});
    int r = ::poll(polls.data(), polls.size(), timeout);
    if (r < 0 && errno != EINTR) {
      log()->error("lan server: poll failed, listener closed: {}", std::strerror(errno));
      return;
    }
    if (impl_->closed) return;
    listener_ready = r > 0 && (polls[0].revents & POLLIN) != 0;
    now = Clock::now();
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (r > 0 && polls[i + 1].revents != 0) pump(waiting[i], now);
      else if (!waiting[i].first_byte) waiting[i].seen_quiet = now;
    }
  }
}

std::string serve_raw_connection(std::string_view raw, const RequestHandler& handler, ServerOptions options) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw AppError::from_errno(errno, "socketpair");
  std::string input(raw);
  std::string output;
  // The client side writes the request, then reads everything back.
  std::thread client([fd = sv[1], &input, &output] {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::send(fd, input.data() + off, input.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
  });
  CutLog cuts(options.warn_interval);
  try {
    handle_connection(sv[0], std::nullopt, {}, Clock::now() + options.head_time, handler, options, cuts);
  } catch (...) {
    ::close(sv[0]);
    client.join();
    ::close(sv[1]);
    throw;
  }
  ::close(sv[0]);
  client.join();
  ::close(sv[1]);
  return output;
}

}  // namespace glimmerdeck::lan
