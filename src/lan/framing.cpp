/*
 * Checks a request head's Host and body framing before routing and turns the result into a status,
 * 0 meaning it may be served. The Host rules run first, then agreement of the Content-Lengths,
 * then Transfer-Encoding, and the first rule broken decides the status. The helpers work on views
 * into the caller's text and keep no state, so those views must outlive the call.
 */
#include "lan/framing.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace glimmerdeck::lan {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool port_ok(std::string_view port) {
  // An empty port after ":" is allowed by the URI grammar; a number must fit.
  if (port.empty()) return true;
  // The length limit keeps std::stoul from overflowing and throwing: "65536" reaches the
  // comparison and fails there, while "000080" is refused for its six characters.
  if (!all_digits(port) || port.size() > 5) return false;
  return std::stoul(std::string(port)) <= 65535;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// RFC 3986 reg-name: unreserved, sub-delims and percent escapes.
bool reg_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos)
      continue;
    // Both hex digits must lie inside the name: in "a%4" the escape at index 1 would need index 3,
    // so the name is refused.
    if (c == '%' && i + 2 < name.size() && is_hex(name[i + 1]) && is_hex(name[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool host_well_formed(std::string_view host) {
  host = trimmed(host);
  if (host.empty()) return false;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !port_ok(rest.substr(1)))) return false;
    // For "[::1]:80" the bracket closes at 4, so three characters, "::1", are copied; inet_pton
    // needs the terminating NUL that a view lacks.
    std::string literal(host.substr(1, close - 1));
    in6_addr a6{};
    return ::inet_pton(AF_INET6, literal.c_str(), &a6) == 1;
  }
  // Splitting at the first colon refuses an unbracketed "::1", whose remainder ":1" is no port.
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!port_ok(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  return reg_name(host);
}

int framing_status(const HeadFraming& head) {
  if (head.hosts.size() > 1) return 400;
  if (head.hosts.empty() ? head.version >= 11 : !host_well_formed(head.hosts.front())) return 400;
  // Lengths are compared as text, so "5" and "05" disagree; with no lengths the loop never calls
  // front().
  for (std::string_view length : head.content_lengths)
    if (trimmed(length) != trimmed(head.content_lengths.front())) return 400;
  if (!head.transfer_encodings.empty()) {
    // Tested before the coding, so an unknown coding in HTTP/1.0 gets 400, not 501.
    if (head.version < 11 || !head.content_lengths.empty()) return 400;
    // Bodies are only ever de-chunked: any other coding would reach the
    // handler still encoded.
    if (head.transfer_encodings.size() != 1 || lowered(trimmed(head.transfer_encodings.front())) != "chunked") return 501;
  }
  return 0;
}

}  // namespace glimmerdeck::lan
