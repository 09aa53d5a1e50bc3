#include "lan/framing.h"

#include <arpa/inet.h>
#include <unistd.h>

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

bool ends_with_label(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// A DNS name: dot-separated labels of letters, digits and hyphens.
bool is_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

std::string machine_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return lowered(buf);
}

}  // namespace

bool host_allowed(std::string_view host) {
  host = trimmed(host);
  if (host.empty()) return false;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return false;
    std::string literal(host.substr(1, close - 1));
    in6_addr a6{};
    return ::inet_pton(AF_INET6, literal.c_str(), &a6) == 1;
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  std::string name = lowered(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  in_addr a4{};
  if (::inet_pton(AF_INET, name.c_str(), &a4) == 1) return true;
  if (!is_name(name)) return false;
  if (name == "localhost") return true;
  for (std::string_view suffix : {".local", ".lan", ".home.arpa", ".internal"})
    if (ends_with_label(name, suffix)) return true;
  std::string own = machine_name();
  return !own.empty() && name == own;
}

bool framing_allowed(const HeadFraming& head) {
  if (head.hosts.size() > 1) return false;
  if (head.hosts.empty() ? head.version >= 11 : !host_allowed(head.hosts.front())) return false;
  if (!head.transfer_encodings.empty()) {
    if (head.version < 11 || !head.content_lengths.empty()) return false;
    std::string_view last = head.transfer_encodings.back();
    if (auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
    if (lowered(trimmed(last)) != "chunked") return false;
  }
  for (std::string_view length : head.content_lengths)
    if (trimmed(length) != trimmed(head.content_lengths.front())) return false;
  return true;
}

}  // namespace glimmerdeck::lan
