#pragma once
// What a request head must hold before the server routes it: the Host it
// names and how its body is framed. A LAN server is reached by address or by
// a local name; a page on a public site that points its own name at a LAN
// address would reach it under that name, so such a Host is refused.
#include <string_view>
#include <vector>

namespace glimmerdeck::lan {

// The framing headers of one request head, as sent.
struct HeadFraming {
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::string_view> hosts;
  std::vector<std::string_view> transfer_encodings;
  std::vector<std::string_view> content_lengths;
};

// A Host value (with or without a port) the server answers to: an IP
// literal, "localhost", this machine's host name, or a name under .local,
// .lan, .home.arpa or .internal.
bool host_allowed(std::string_view host);

// HTTP/1.1 names exactly one allowed Host (HTTP/1.0 at most one); a
// Transfer-Encoding is only in HTTP/1.1, never beside a Content-Length, and
// ends in "chunked"; Content-Lengths agree.
bool framing_allowed(const HeadFraming& head);

}  // namespace glimmerdeck::lan
