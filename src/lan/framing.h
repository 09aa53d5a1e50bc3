#pragma once
// What a request head must hold before the server routes it: the Host it
// names and how its body is framed. Any well-formed Host is served: every
// route that reveals a photo or changes the library carries a secret of its
// own (a share token, a proof, an envelope), so the name a client used says
// nothing about its right to ask, while a rule on names would refuse the
// ones home routers hand out (".fritz.box", ".localdomain", ".home") and any
// name used through a port-forward.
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

// A well-formed Host value: a reg-name (letters, digits and "-._~!$&'()*+,;="
// or percent escapes), an IPv4 address or a bracketed IPv6 literal, with an
// optional decimal port of at most 65535.
bool host_well_formed(std::string_view host);

// The status a head's framing earns before it is routed: 0 when it may be
// served; 400 when HTTP/1.1 names no Host or more than one (HTTP/1.0 at most
// one), a Host is malformed, a Transfer-Encoding comes in HTTP/1.0 or beside
// a Content-Length, or Content-Lengths disagree; 501 for a Transfer-Encoding
// other than exactly "chunked" (a coding this server does not undo).
int framing_status(const HeadFraming& head);

}  // namespace glimmerdeck::lan
