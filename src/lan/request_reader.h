#pragma once
// Request parsing for one connection, fed bytes as they arrive: the head
// (request line and headers) and then the body, de-chunked when needed. It
// never reads a socket itself, so one thread can parse every connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lan/lan_http.h"

namespace glimmerdeck::lan {

// Request heads above this size are refused (a generous browser head is a
// few KiB; cookies for a LAN gallery are none).
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

class RequestReader {
 public:
  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  enum class Step { NeedMore, Done, Bad };

  // Takes head bytes. Done: the head is whole (bytes past it are kept for
  // the body). Bad: malformed (a header line folded onto the next one
  // included), over kHeaderLimit, or framed as framing_status refuses;
  // bad_status() then says how it is answered.
  Step feed_head(std::string_view bytes);
  // After Bad: 400, or 501 for a transfer coding the server does not undo.
  int bad_status() const { return bad_status_; }
  // The client stopped sending before the head was whole: Bad when it had
  // sent anything (it gets a 400), NeedMore when it sent nothing.
  Step head_cut_short() const;
  bool head_started() const { return started_; }

  // After Done: the request as handlers see it (no body, no remote).
  LanRequest request() const;
  // The body's length as declared, none when chunked.
  std::optional<std::uint64_t> declared_length() const;
  // A body follows (declared non-zero, or chunked).
  bool has_body() const;
  // The client asked for "100 Continue" before it sends the body.
  bool expects_continue() const;

  // Takes body bytes, handing decoded body bytes to `sink`; first call it
  // with no bytes to use what came with the head. Done: the body is whole;
  // bytes after it are ignored. Bad: malformed chunking.
  Step feed_body(std::string_view bytes, const std::function<void(std::string_view)>& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool started_ = false;
  int bad_status_ = 400;
};

}  // namespace glimmerdeck::lan
