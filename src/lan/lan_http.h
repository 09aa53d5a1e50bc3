#pragma once
// The LAN server's request and reply as handlers see them: plain records, so
// route code never sees the HTTP parser (which stays inside request_reader.cpp).
//
// What the server answers itself, before or instead of a handler (server.h
// says how it runs):
//   400 "bad request"      a malformed head: a header line folded onto the
//                          next, an HTTP/1.1 request without exactly one
//                          well-formed Host (any name or IP literal, with an
//                          optional port), disagreeing Content-Lengths, a
//                          Transfer-Encoding in HTTP/1.0 or beside a length;
//   501 "not implemented"  a Transfer-Encoding other than exactly "chunked";
//   503 "server busy"      the queue for handler threads is full
//                          ("Retry-After: 1");
//   500 "internal error"   the handler threw (the detail goes to the log,
//                          never to the peer).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerdeck::file_safety {
class InputFile;
}

namespace glimmerdeck::lan {

struct LanHeader {
  std::string name;
  std::string value;
};

struct RemoteAddress {
  std::string ip;  // dotted IPv4 text
  std::uint16_t port = 0;
};

// A whole body as the server keeps it: in memory while small, else in an
// unnamed temporary file. Random access, so routes can parse a large body in
// place without holding it in memory.
class SpooledBody {
 public:
  virtual ~SpooledBody() = default;
  virtual std::uint64_t size() const = 0;
  // Up to `n` bytes at `offset`; fewer only at the end. Throws AppError Io.
  virtual std::size_t read_at(char* out, std::size_t n, std::uint64_t offset) const = 0;
};

// The body of a request, read as a stream. Owned by the server; valid while
// the handler runs. The server hands a request to its handler only once the
// whole body has arrived (small ones in memory, larger ones in a temporary
// file), so reading it never waits on the client.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads up to `size` bytes into `out`; returns 0 at the end of the body.
  // Throws AppError (Io) on a read error, a body cut short of its
  // Content-Length or one past the cap the route set for it.
  virtual std::size_t read_some(char* out, std::size_t size) = 0;
  // The Content-Length the client declared, when it declared one.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // A body held whole by the server (see SpooledBody), read in place rather
  // than copied; null for bodies that can only be read as a stream.
  virtual const SpooledBody* spooled() const { return nullptr; }
};

// What a route wants kept of its own between its head check and its handler
// (a running digest, the checked peer, …).
struct RouteState {
  virtual ~RouteState() = default;
};

struct LanRequest {
  std::string method;  // as sent: "GET", "HEAD", "POST", … or any other token
  std::string target;  // the request target exactly as sent (path and query)
  std::vector<LanHeader> headers;  // in arrival order
  std::optional<RemoteAddress> remote;
  RequestBody* body = nullptr;
  // Set by the route's head check, if it has one.
  std::shared_ptr<RouteState> route_state;

  // The value of the first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Body caps of the routes that read a whole body.
inline constexpr std::uint64_t kJsonBodyCap = 16ull << 20;  // JSON and sealed envelopes
inline constexpr std::uint64_t kPhotoBodyCap = 2ull << 30;  // photo uploads
inline constexpr std::uint64_t kPairingBodyCap = 64 * 1024;  // JSON from a device not yet paired

// Reads the whole body if it fits in `cap` bytes. nullopt when the declared
// length is over the cap (refused before anything is read), when more than
// `cap` bytes arrive, or on any read failure; routes answer 400 "read err".
std::optional<std::string> read_whole_body(LanRequest& req, std::uint64_t cap);

// The body as a SpooledBody that the pointer owns: the server's own when it
// holds one (shared with the request), else read
// through `req.body` (at most `cap` bytes) into a new one whose file, when
// it needs one, is made in `spool_dir`; `on_piece` sees each piece copied.
// Null when the body is over `cap` or cannot be read.
std::shared_ptr<const SpooledBody> spooled_body(LanRequest& req, std::uint64_t cap,
                                                const std::filesystem::path& spool_dir,
                                                const std::function<void(std::string_view)>& on_piece = {});

// A whole request body in one allocation that is not zero-filled first.
struct BodyBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};
// As read_whole_body, sized once from the declared length and read straight
// into place; `on_piece` (when set) sees each piece as it arrives, e.g. to
// hash the body while it is read.
std::optional<BodyBytes> read_body_bytes(LanRequest& req, std::uint64_t cap,
                                         const std::function<void(std::string_view)>& on_piece = {});

// An open file streamed as a reply body; closes the descriptor it owns.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  // Takes over the input opener's descriptor, with the size it checked.
  explicit FileBody(file_safety::InputFile&& file);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  std::uint64_t size() const { return size_; }
  // Reads up to `n` bytes at `offset` (one pread, retried when interrupted);
  // the count read, 0 at the end of the file or on a read error.
  std::size_t read_at(char* out, std::size_t n, std::uint64_t offset) const;
  // The descriptor, for the server's zero-copy send.
  int fd() const { return fd_; }
  // Opens `path` through the input opener: one descriptor, judged by fstat,
  // so what is sent is the file that was checked, never the library
  // database or a companion of it (whose descriptor, once closed, would drop
  // SQLite's locks) nor anything but a regular file. nullptr when it cannot
  // be opened or is refused; a refusal is logged, the route answers it as a
  // missing file.
  static std::unique_ptr<FileBody> open(const std::string& path);

 private:
  int fd_;
  std::uint64_t size_;
};

// A reply body made while it is sent (e.g. sealed on the fly), of a length
// known before the first byte.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  virtual std::uint64_t size() const = 0;
  // Fills up to `cap` bytes of `out` with the next bytes; 0 when the source
  // failed before `size()` bytes were given (the connection is then cut, so
  // the client sees a short body, never a wrong one).
  virtual std::size_t read(char* out, std::size_t cap) = 0;
};

// One reply: a status (200 unless set), headers and a body that is a text,
// a byte buffer, an open file or a stream.
class LanReply {
 public:
  // A plain-text reply: Content-Type "text/plain; charset=UTF-8".
  static LanReply text(int status, std::string body);
  // Bytes with no Content-Type until a handler adds one.
  static LanReply bytes(int status, std::string body);
  // An open file, sent with its length as Content-Length.
  static LanReply file(std::unique_ptr<FileBody> file);
  // A stream, sent with its size as Content-Length.
  static LanReply stream(std::unique_ptr<ReplyStream> stream);

  void set_status(int status) { status_ = status; }
  // "Name: value". A Content-Type replaces the one present; others are appended.
  void add_header(std::string_view line);

  int status() const { return status_; }
  const std::vector<LanHeader>& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  FileBody* file_body() const { return file_.get(); }
  ReplyStream* stream_body() const { return stream_.get(); }

 private:
  int status_ = 200;
  std::vector<LanHeader> headers_;
  std::string body_;
  std::shared_ptr<FileBody> file_;
  std::shared_ptr<ReplyStream> stream_;
};

// A server's request handler: takes one request and returns its one reply.
using RequestHandler = std::function<LanReply(LanRequest&)>;

// How the server takes a request's body, decided from its head.
struct BodyPlan {
  // Past this many bytes (declared or arrived) the body is not read: the
  // handler's reads fail and the connection is closed after the reply.
  std::uint64_t cap = kJsonBodyCap;
  // Where a body too large for memory is kept; empty: the temporary folder.
  std::filesystem::path spool_dir;
  // Sees each piece of the body as it arrives (e.g. to hash it).
  std::function<void(std::string_view)> on_piece;
};

// A route's answer to a request head, given before any body byte is read:
// a reply at once (the body is never read), or the plan for the body and
// state for the handler.
struct HeadVerdict {
  std::optional<LanReply> reply;
  BodyPlan plan;
  std::shared_ptr<RouteState> state;
};

// What a server serves, on its handler threads. `head` runs for requests
// that carry a body, once their head has arrived; null takes every body
// with the server's default plan. `only_reads` says which requests change
// nothing: one of those whose client has gone (reset or hung up) while it
// waited for a handler thread is dropped unanswered; every other request is
// handled to the end even then (an upload, a push, a pairing, an album
// post). Null: none is dropped.
struct LanService {
  RequestHandler handle;
  std::function<HeadVerdict(LanRequest&)> head;
  std::function<bool(const LanRequest&)> only_reads;
};

// Held by a handler while it waits for a scarce resource that requests share
// (a password check waiting for its turn at hashing, and the hashing
// itself): meanwhile the server lets another handler thread take the next
// request, so the wait holds up no other route. Only for waits that are
// bounded in time and in number (the resource's own queue bounds them);
// harmless off a handler thread.
class HandlerWait {
 public:
  HandlerWait();
  ~HandlerWait();
  HandlerWait(const HandlerWait&) = delete;
  HandlerWait& operator=(const HandlerWait&) = delete;
};

}  // namespace glimmerdeck::lan
