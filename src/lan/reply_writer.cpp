#include "lan/reply_writer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/beast/http/status.hpp>

namespace glimmerdeck::lan {

namespace {

constexpr std::size_t kChunk = 256 * 1024;

std::string reason_text(int status) {
  auto r = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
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

std::uint64_t body_length(const LanReply& reply) {
  return reply.file_body()     ? reply.file_body()->size()
         : reply.stream_body() ? reply.stream_body()->size()
                               : reply.body().size();
}

// One send of what is left; the count taken, 0 when the socket is full,
// -1 when the connection failed.
long send_some(int fd, const char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

void set_cork(int fd, bool on) {
  int v = on ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

}  // namespace

std::string reply_head(const LanReply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status()) + " " + reason_text(reply.status()) + "\r\n";
  for (const auto& h : reply.headers()) {
    head += header_safe(h.name);
    head += ": ";
    head += header_safe(h.value);
    head += "\r\n";
  }
  head += "Content-Length: " + std::to_string(body_length(reply)) + "\r\nConnection: close\r\n\r\n";
  return head;
}

ReplyWriter::ReplyWriter(LanReply reply, bool head_only) : reply_(std::move(reply)) {
  head_ = reply_head(reply_);
  body_length_ = head_only ? 0 : body_length(reply_);
  // A small text goes out with the head in one write.
  if (!head_only && !reply_.file_body() && !reply_.stream_body() && reply_.body().size() <= kChunk) {
    head_ += reply_.body();
    text_in_head_ = true;
    body_at_ = body_length_;
  }
}

bool ReplyWriter::fill() {
  chunk_.resize(kChunk);
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, body_length_ - body_at_));
  std::size_t n = reply_.stream_body()->read(chunk_.data(), want);
  if (n == 0) return false;
  chunk_at_ = 0;
  chunk_end_ = n;
  body_at_ += n;
  return true;
}

ReplyWriter::Step ReplyWriter::write_some(int fd, std::uint64_t budget) {
  const std::uint64_t stop_at = budget > UINT64_MAX - sent_ ? UINT64_MAX : sent_ + budget;
  if (!corked_ && head_at_ == 0 && !text_in_head_ && body_at_ < body_length_) {
    // A file or stream body leaves in full packets, the head in the first
    // with its first bytes, until the last is pushed when the body is out
    // (a socket that is no TCP one just sends as it is written).
    set_cork(fd, true);
    corked_ = true;
  }
  while (head_at_ < head_.size()) {
    long n = send_some(fd, head_.data() + head_at_, head_.size() - head_at_);
    if (n < 0) return Step::Failed;
    if (n == 0) return Step::Blocked;
    head_at_ += static_cast<std::size_t>(n);
    sent_ += static_cast<std::uint64_t>(n);
  }
  if (text_in_head_) return Step::Done;
  for (;;) {
    if (sent_ >= stop_at && body_at_ < body_length_) return Step::Blocked;
    if (chunk_at_ < chunk_end_) {
      long n = send_some(fd, chunk_.data() + chunk_at_, chunk_end_ - chunk_at_);
      if (n < 0) return Step::Failed;
      if (n == 0) return Step::Blocked;
      chunk_at_ += static_cast<std::size_t>(n);
      sent_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (body_at_ >= body_length_) {
      if (corked_) set_cork(fd, false);
      corked_ = false;
      return Step::Done;
    }
    if (const FileBody* file = reply_.file_body()) {
      // Straight from the page cache to the socket.
      off_t offset = static_cast<off_t>(body_at_);
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk * 4, body_length_ - body_at_));
      ssize_t n = ::sendfile(fd, file->fd(), &offset, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::Blocked;
      // A file that shrank or fails cannot honour its Content-Length.
      if (n <= 0) return Step::Failed;
      body_at_ += static_cast<std::uint64_t>(n);
      sent_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (reply_.stream_body()) {
      if (!fill()) return Step::Failed;
      continue;
    }
    // A large text or byte body, sent from where it lies.
    const std::string& body = reply_.body();
    long n = send_some(fd, body.data() + body_at_, static_cast<std::size_t>(body_length_ - body_at_));
    if (n < 0) return Step::Failed;
    if (n == 0) return Step::Blocked;
    body_at_ += static_cast<std::uint64_t>(n);
    sent_ += static_cast<std::uint64_t>(n);
  }
}

}  // namespace glimmerdeck::lan
