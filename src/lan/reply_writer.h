#pragma once
// A reply put on the wire a piece at a time, as fast as the client takes it:
// the status line and headers, then the body from its text, file or stream.
// Never waits: each step writes what the socket accepts now.
#include <cstdint>
#include <string>
#include <vector>

#include "lan/lan_http.h"

namespace glimmerdeck::lan {

// The status line and headers of `reply`, as sent: the handler's headers,
// then Content-Length and "Connection: close".
std::string reply_head(const LanReply& reply);

class ReplyWriter {
 public:
  // `head_only`: the reply to a HEAD request (the same head, no body).
  ReplyWriter(LanReply reply, bool head_only);

  enum class Step { Done, Blocked, Failed };
  // Writes to the non-blocking socket `fd` until it would block, the reply
  // is out, or it fails (the client went away, or a file or stream source
  // ended short of its length: the client then sees a short body, never a
  // wrong one). Stops as blocked, too, once about `budget` bytes went out
  // in this call.
  Step write_some(int fd, std::uint64_t budget = UINT64_MAX);
  // Bytes handed to the kernel so far.
  std::uint64_t sent() const { return sent_; }

 private:
  bool fill();

  LanReply reply_;
  std::string head_;          // the head, and a small text body after it
  std::size_t head_at_ = 0;
  std::uint64_t body_length_ = 0;
  std::uint64_t body_at_ = 0;  // body bytes out of reply_ (text, file or stream) so far
  bool text_in_head_ = false;
  std::vector<char> chunk_;    // stream bytes read but not yet sent
  std::size_t chunk_at_ = 0, chunk_end_ = 0;
  std::uint64_t sent_ = 0;
  bool corked_ = false;  // the socket holds partial packets back while the body goes out
};

}  // namespace glimmerdeck::lan
