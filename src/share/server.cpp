// The LAN server layer: Asio owns the sockets, Beast parses requests; reads
// and writes go through a small stream that waits with poll() against a
// deadline, so a silent client cannot hold the one server thread for ever.
#include "share/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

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
#include "share/router.h"

namespace glimmerdeck::share {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Request heads above this size are refused (a generous browser head is a
// few KiB; cookies for a LAN gallery are none).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Also the limit up to which send_reply copies an in-memory body behind the head.
constexpr std::size_t kFileChunk = 256 * 1024;
// After a reply to a request whose body was left unread, the rest is read
// and dropped for at most this long, so the client sees the reply instead of
// a reset.
constexpr auto kDrainTime = std::chrono::milliseconds(300);
// 4 MiB. Draining ends at this many bytes or at kDrainTime, whichever comes first.
constexpr std::size_t kDrainBytes = 4u << 20;

auto log() { return core::logger("glimmerdeck_lib::share::server"); }

// A connected socket read and written with a deadline. Satisfies Beast's
// SyncReadStream and SyncWriteStream.
class DeadlineStream {
 public:
  // Borrows the descriptor and never closes it; the caller does that after the stream's last use.
  explicit DeadlineStream(int fd) : fd_(fd) {}
  // Sets one absolute deadline that later waits share, so several short reads cannot stretch it.
  void expire_after(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }

  // Fills only the first non-empty buffer. A short read is allowed here, and Beast calls again for
  // the rest.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      return recv_into(static_cast<char*>(b.data()), b.size(), ec);
    }
    // With no room to read into, the result is 0 bytes and no error, which is distinct from eof.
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

  // Writes everything or fails (each chunk within the deadline window).
  // `more`: further bytes follow at once (the kernel holds a short tail for them).
  bool write_all(const char* data, std::size_t size, std::chrono::milliseconds window, bool more = false) {
    while (size > 0) {
      // The deadline restarts after each send that makes progress, so a long reply may take longer
      // than `window` in total, but a client that takes nothing for that long ends it.
      expire_after(window);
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
      // MSG_DONTWAIT keeps the call from blocking whatever mode the descriptor is in. Data already
      // received is returned even after the deadline, because the clock is looked at only when the
      // socket is empty.
      ssize_t n = ::recv(fd_, out, size, MSG_DONTWAIT);
      if (n > 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      // Zero means the peer has finished sending. recv also gives 0 for a zero-sized request, so
      // callers must pass a size above 0.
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
      // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
      // SIGPIPE, which would by default end the process.
      ssize_t n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
      if (n >= 0) {
        ec = {};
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
  bool wait_for(short events, boost::system::error_code& ec) {
    for (;;) {
      // Recomputed on each round, so a signal that interrupts poll() does not restart the wait.
      // Less than one millisecond left rounds down to 0 and counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        ec = net::error::timed_out;
        return false;
      }
      pollfd p{fd_, events, 0};
      // Capped so the value fits poll's int argument. The cap is about 12 days, and the loop
      // carries on if the deadline lies beyond it.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      // This includes POLLERR and POLLHUP; the recv or send that follows then reports the actual
      // error.
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  // Already expired at the start: without a call to expire_after, the first wait times out at
  // once.
  Clock::time_point deadline_ = Clock::now();
};

using Parser = http::request_parser<http::buffer_body>;

// Gives a handler the request body on demand, so nothing beyond what came with the head is read
// until it asks. It holds references to the stream, buffer and parser of one connection and must
// not outlive them.
class ParserBody final : public RequestBody {
 public:
  ParserBody(DeadlineStream& stream, beast::flat_buffer& buffer, Parser& parser, std::chrono::milliseconds timeout,
             bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), timeout_(timeout), expect_continue_(expect_continue) {
    // A body of declared length is taken straight from the socket into the
    // caller's memory (what the head read left over first), without the
    // parser's staging copy; a chunked body goes through the parser.
    if (!parser_.chunked() && parser_.content_length()) direct_left_ = *parser_.content_length();
  }

  std::size_t read_some(char* out, std::size_t size) override {
    // A result of 0 is how readers learn that the body has ended; failures throw instead.
    if (finished() || size == 0) return 0;
    if (expect_continue_) {
      // The client waits for this before it sends the body.
      expect_continue_ = false;
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!stream_.write_all(kContinue, sizeof kContinue - 1, timeout_)) throw AppError::io("write failed");
    }
    if (direct_left_) return read_direct(out, size);
    auto& body = parser_.get().body();
    body.data = out;
    body.size = size;
    body.more = true;
    stream_.expire_after(timeout_);
    boost::system::error_code ec;
    // Runs until the caller's memory is full or the body ends. need_buffer only reports full
    // memory, so it is a normal result. The parser lowers body.size as it writes: with size 4096
    // and 1000 left over, 3096 bytes were read.
    http::read(stream_, buffer_, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) throw AppError::io(ec.message());
    return size - body.size;
  }

  std::optional<std::uint64_t> declared_length() const override {
    auto len = parser_.content_length();
    return len ? std::optional<std::uint64_t>(*len) : std::nullopt;
  }

  // Every byte of the body has been read.
  bool finished() const { return direct_left_ ? *direct_left_ == 0 : parser_.is_done(); }

 private:
  // Serves bodies with a declared length. A single call may return less than asked. With a length
  // of 1000 and 300 bytes that arrived with the head, the first call gives at most 300 and leaves
  // 700 to come from the socket.
  std::size_t read_direct(char* out, std::size_t size) {
    std::uint64_t& left = *direct_left_;
    // Never takes more than the body still holds, so bytes sent after it are not mistaken for part
    // of it.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    std::size_t n = 0;
    // These bytes arrived before anything still in the socket, so they must go first to keep the
    // order.
    if (buffer_.size() > 0) {
      n = std::min(want, buffer_.size());
      std::memcpy(out, buffer_.data().data(), n);
      buffer_.consume(n);
    } else {
      stream_.expire_after(timeout_);
      boost::system::error_code ec;
      n = stream_.recv_into(out, want, ec);
      // The client closed before sending the length it declared, so the body is incomplete and
      // must not pass for a finished one.
      if (ec == net::error::eof) throw AppError::io("partial message");
      if (ec) throw AppError::io(ec.message());
    }
    left -= n;
    return n;
  }

  DeadlineStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::chrono::milliseconds timeout_;
  bool expect_continue_;
  // Bytes of the body still to come when its length was declared; empty when the parser does the
  // reading. read_some and finished() choose their path by it.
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

// Sends the reply; false when the client went away (nothing to report).
bool send_reply(DeadlineStream& stream, const LanReply& reply, bool head_only, std::chrono::milliseconds window) {
  // A file or stream announces its size before any of it is read, so the source must then deliver
  // exactly that many bytes.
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
  // A reply to HEAD still states the length of the body it leaves out.
  if (head_only) return stream.write_all(head.data(), head.size(), window);
  if (!reply.file_body() && !reply.stream_body()) {
    // A small body goes out with the head in one write; a large one is
    // written from where it lies rather than copied behind the head.
    if (reply.body().size() <= kFileChunk) {
      head += reply.body();
      return stream.write_all(head.data(), head.size(), window);
    }
    return stream.write_all(head.data(), head.size(), window, true) &&
           stream.write_all(reply.body().data(), reply.body().size(), window);
  }
  if (!stream.write_all(head.data(), head.size(), window, true)) return false;
  // The body is sent in chunks, never held whole in memory.
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, length)));
  std::uint64_t offset = 0;
  while (offset < length) {
    // A 600 KiB file goes out as 256, 256 and 88 KiB. A read may return less than asked, so offset
    // moves on by what was really read. Files are read at that offset, streams simply continue
    // from where they stopped.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - offset));
    const std::size_t n = reply.file_body() ? reply.file_body()->read_at(chunk.data(), want, offset)
                                            : reply.stream_body()->read(chunk.data(), want);
    // A source that shrank or fails mid-way cannot honour its Content-Length:
    // the connection is cut so the client sees a short body, not a wrong one.
    if (n == 0) return false;
    if (!stream.write_all(chunk.data(), n, window)) return false;
    offset += n;
  }
  return true;
}

// Closes only the sending side first, so the client sees the end of the reply while its remaining
// bytes are still being taken in.
void drain(int fd, DeadlineStream& stream) {
  ::shutdown(fd, SHUT_WR);
  stream.expire_after(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime));
  char sink[16384];
  std::size_t total = 0;
  // The byte limit is needed beside the deadline: recv_into checks the time only when the socket
  // is empty, so a client that keeps it filled would not be stopped by time alone.
  while (total < kDrainBytes) {
    boost::system::error_code ec;
    std::size_t n = stream.recv_into(sink, sizeof sink, ec);
    if (ec) break;
    total += n;
  }
}

// Turns exceptions into a 500 reply, so the client gets an answer and the connection ends
// normally. This includes the errors ParserBody throws when a handler does not catch them. An
// AppError's text goes to the client; other exceptions are logged and answered with a fixed text.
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

// One connection: one request, one reply, then the connection ends.
void handle_connection(int fd, std::optional<RemoteAddress> remote, const RequestHandler& handler,
                       const ServerOptions& options) {
  DeadlineStream stream(fd);
  beast::flat_buffer buffer;
  Parser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kPhotoBodyCap);
  // One deadline for the whole head: a client that sends a byte now and then does not extend it.
  stream.expire_after(options.read_timeout);
  boost::system::error_code ec;
  // May read past the head. The extra bytes stay in `buffer`, where ParserBody looks before it
  // turns to the socket.
  http::read_header(stream, buffer, parser, ec);
  if (ec) {
    // Nothing sent, a silent client or a broken connection: just close.
    if (ec == net::error::eof || ec == http::error::end_of_stream || ec == net::error::timed_out) return;
    // The socket itself failed, so a reply could not be expected to arrive.
    if (ec.category() == boost::system::system_category()) return;
    // A malformed or oversized head gets a 400 and the loop goes on.
    if (send_reply(stream, LanReply::text(400, "bad request"), false, options.read_timeout)) drain(fd, stream);
    return;
  }
  auto& msg = parser.get();
  LanRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& field : msg) req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  req.remote = std::move(remote);
  bool expect_continue = false;
  if (auto e = req.header("Expect")) {
    std::string v = *e;
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    expect_continue = v == "100-continue";
  }
  // Lives on this stack frame while req.body is a plain pointer to it, so a handler must finish
  // reading before it returns.
  ParserBody body(stream, buffer, parser, options.read_timeout, expect_continue);
  req.body = &body;
  LanReply reply = call_handler(handler, req);
  // A failure while sending means the client went away: nothing to do.
  if (!send_reply(stream, reply, req.method == "HEAD", options.read_timeout)) return;
  // Bytes still in the buffer mean the client sent more than this one request, and further ones
  // may be waiting in the socket. Closing with unread data there can reset the connection and lose
  // the reply.
  if (!body.finished() || buffer.size() > 0) drain(fd, stream);
}

// Errors that concern a single connection or a passing shortage of descriptors or memory, after
// which the listener still works. EINVAL is not among them, since that is what accept gives once
// the listener is shut down.
bool transient_accept_error(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
         err == EAGAIN || err == EPROTO;
}

}  // namespace

// ---- records -------------------------------------------------------------

std::optional<std::string> LanRequest::header(std::string_view name) const {
  // Header names are compared without regard to case, so "expect" finds "Expect".
  auto lower_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  // When a name occurs more than once, the first value wins.
  for (const auto& h : headers)
    if (lower_eq(h.name, name)) return h.value;
  return std::nullopt;
}

// Gives nothing both when the body exceeds `cap` and when reading it fails; callers cannot tell
// the two apart.
std::optional<std::string> read_whole_body(LanRequest& req, std::uint64_t cap) {
  auto bytes = read_body_bytes(req, cap);
  if (!bytes) return std::nullopt;
  return std::string(bytes->view());
}

// Reads the body into one block of memory, growing it only when the length is not known. A request
// without a body gives an empty result, not nullopt. on_piece sees the bytes in order as they
// arrive, so when the result is nullopt it may already have seen the start of a body that must be
// discarded.
std::optional<BodyBytes> read_body_bytes(LanRequest& req, std::uint64_t cap,
                                         const std::function<void(std::string_view)>& on_piece) {
  BodyBytes out;
  if (!req.body) return out;
  auto declared = req.body->declared_length();
  // Refused before any of the body is read, and so before a client waiting for "100 Continue" is
  // told to send.
  if (declared && *declared > cap) return std::nullopt;
  std::size_t capacity = static_cast<std::size_t>(declared ? *declared : std::min<std::uint64_t>(cap, 64 * 1024));
  // Leaves the memory uninitialized, which spares clearing a large block; only the first out.size
  // bytes may be read.
  out.data = std::make_unique_for_overwrite<char[]>(capacity);
  try {
    for (;;) {
      if (out.size == capacity) {
        // Full (the declared length reached, or a body of unknown length):
        // one byte more shows whether the body goes on.
        char probe;
        // For a declared length this returns 0 without touching the socket, because the body
        // already counts as finished.
        if (req.body->read_some(&probe, 1) == 0) break;
        // A body of exactly `cap` bytes is accepted; one byte more is refused.
        if (out.size + 1 > cap) return std::nullopt;
        // Doubles up to `cap`. With a cap of 100000 and no declared length, the capacity goes from
        // 65536 to 100000, and the next time it is full a further byte means refusal.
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

// Returns 0 at the end of the file and on a read error alike; send_reply cuts the connection in
// both cases. pread leaves the file position alone, so calls do not affect each other.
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
  // Asks about the open descriptor rather than the path, so the size and type belong to the very
  // file that will be read, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // The size is fixed here. Bytes appended later are not sent.
  return std::make_unique<FileBody>(fd, static_cast<std::uint64_t>(st.st_size));
}

LanReply LanReply::text(int status, std::string body) {
  LanReply r;
  r.status_ = status;
  r.body_ = std::move(body);
  r.headers_.push_back({"Content-Type", "text/plain; charset=UTF-8"});
  return r;
}

// Unlike text(), sets no Content-Type; the caller adds one if it is needed.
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

// Takes a whole "Name: value" line. Without a colon the entire line becomes the name and the value
// stays empty.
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
    // A second Content-Type replaces the first, so a caller can override the one text() sets.
    // Other names are appended, so they may repeat.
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
  // Only synchronous accepts use it, so nothing has to run it. It must stay declared before the
  // acceptor, which needs it while being built and destroyed.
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
    // Checking the port before each further digit keeps it from overflowing: it never exceeds
    // 655359. "700000" fails here at its sixth digit, while "70000" leaves the loop and fails in
    // the check below.
    if (c < '0' || c > '9' || port > 65535) throw AppError::other("invalid socket address");
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535 || colon + 1 == address.size()) throw AppError::other("invalid socket address");
  tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  // Child processes (ffmpeg, …) must not inherit the listener.
  if (!ec) ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
  // Each step runs only if the ones before it succeeded, so `ec` keeps the first error for the
  // throw below.
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  // Port 0 asks the kernel to choose one, so the real number is known only after binding.
  if (!ec) local = acc.local_endpoint(ec);
  if (ec) throw AppError::other(ec.message());
  std::uint16_t bound = local.port();
  std::shared_ptr<HttpServer> server(new HttpServer(std::move(impl)));
  server->port_ = bound;
  return server;
}

void HttpServer::close() {
  // Set before the shutdown: serve() looks at it as soon as accept fails and would otherwise log
  // an ordinary close as an error.
  impl_->closed = true;
  // Wakes the thread blocked in accept (it then fails with EINVAL).
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
}

// Handles connections one after another on the calling thread, so a slow handler delays the next
// client. Returns after close() or when accept fails for good.
void HttpServer::serve(const RequestHandler& handler) {
  auto& acc = impl_->acceptor;
  const auto& options = impl_->options;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(impl_->io);
    // A nonzero errno value from this hook stands for a failed accept, so the error paths can be
    // run without a real failure.
    int fault = options.accept_fault ? options.accept_fault() : 0;
    if (fault != 0) {
      ec.assign(fault, boost::system::system_category());
    } else {
      acc.accept(socket, ec);
    }
    if (ec) {
      // Looked at only after a failed accept, so close() lets a connection in progress finish.
      if (impl_->closed) return;
      if (ec.category() == boost::system::system_category() && transient_accept_error(ec.value())) {
        log()->warn("lan server: accept failed, retrying: {}", ec.message());
        // When descriptors have run out, the waiting connection stays in the queue and accept
        // would fail again at once; the pause keeps this from becoming a busy loop.
        std::this_thread::sleep_for(options.accept_backoff);
        continue;
      }
      log()->error("lan server: accept failed, listener closed: {}", ec.message());
      return;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    std::optional<RemoteAddress> remote;
    boost::system::error_code rec;
    auto peer = socket.remote_endpoint(rec);
    // Stays empty when the peer is already gone or is not IPv4; the request is still handled.
    if (!rec && peer.address().is_v4()) remote = RemoteAddress{peer.address().to_string(), peer.port()};
    try {
      handle_connection(socket.native_handle(), std::move(remote), handler, options);
    } catch (const std::exception& e) {
      log()->error("lan connection failed: {}", e.what());
    }
    socket.close(rec);
  }
}

// Runs one request through the same code as a real connection, over a socket pair instead of the
// network, and returns the raw reply bytes. The client side needs its own thread, since a request
// or reply larger than the socket buffers would block a single thread for ever.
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
  try {
    handle_connection(sv[0], std::nullopt, handler, options);
  } catch (...) {
    ::close(sv[0]);
    client.join();
    ::close(sv[1]);
    throw;
  }
  ::close(sv[0]);
  // The server end must be closed before this, as the client thread stops reading only at end of
  // stream. `output` may be used only after the join, since that thread writes to it.
  client.join();
  ::close(sv[1]);
  return output;
}

// ---- the process's LAN server --------------------------------------------

namespace {

// The mutex guards both fields, which are set and cleared together: a port is present exactly
// while a server is recorded.
struct LanServerSlot {
  std::mutex mutex;
  std::optional<std::uint16_t> port;
  std::shared_ptr<HttpServer> server;
};

// Never destroyed: the detached server thread may outlive static destructors.
LanServerSlot& slot() {
  static auto* s = new LanServerSlot();
  return *s;
}

}  // namespace

std::uint16_t ensure_lan_server() {
  auto& s = slot();
  // Held through binding and starting the thread, so callers arriving together get one server and
  // the same port.
  std::lock_guard lock(s.mutex);
  if (s.port) return *s.port;
  std::shared_ptr<HttpServer> server;
  try {
    // Listens on all IPv4 interfaces, on a port the kernel picks.
    server = HttpServer::bind("0.0.0.0:0");
  } catch (const AppError& e) {
    throw AppError::other("share server bind: " + e.text());
  }
  try {
    // The thread holds its own shared_ptr, so the server lives until serve() returns, whatever
    // happens to the slot.
    std::thread([server] {
      try {
        server->serve([](LanRequest& req) { return handle_lan_request(req); });
      } catch (const std::exception& e) {
        core::log_panic(e.what());
      } catch (...) {
        core::log_panic("lan server thread failed");
      }
      // The listener is gone: forget its port so the next caller binds again.
      auto& s2 = slot();
      // Waits until ensure_lan_server has released the lock. Even if serve() ends at once, the
      // entry is therefore recorded first and cleared afterwards, never the other way round.
      std::lock_guard relock(s2.mutex);
      // Clears the slot only while it still names this thread's own server.
      if (s2.server == server) {
        s2.port.reset();
        s2.server.reset();
      }
    }).detach();
  } catch (const std::system_error& e) {
    throw AppError::other(std::string("share server bind: ") + e.what());
  }
  s.server = server;
  s.port = server->port();
  return *s.port;
}

// Only reports and never starts a server: empty before the first ensure_lan_server and after the
// listener has ended.
std::optional<std::uint16_t> lan_server_port() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.port;
}

namespace testing {
// Only triggers the end of the listener. The server thread clears the slot a little later, so
// lan_server_port() may still give the old port for a moment.
void fail_lan_listener() {
  std::shared_ptr<HttpServer> server;
  {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    server = s.server;
  }
  if (server) server->close();
}
}  // namespace testing

}  // namespace glimmerdeck::share
