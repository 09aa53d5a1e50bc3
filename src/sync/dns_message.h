#pragma once
// DNS messages as multicast DNS uses them: questions and PTR, SRV, TXT and A
// records, with name compression on output and bounds-checked parsing
// (compression pointers only backwards, at most 128 hops, labels of 1..63
// bytes, names of at most 255 bytes).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerdeck::sync::dns {

enum Type : std::uint16_t { kA = 1, kPtr = 12, kTxt = 16, kSrv = 33, kAny = 255 };
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kCacheFlush = 0x8000;  // top bit of the class in mDNS answers

struct Question {
  std::string name;  // dotted, with the final "." ("a.local.")
  std::uint16_t type = 0;
  std::uint16_t cls = kClassIn;
};

struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t cls = kClassIn;
  std::uint32_t ttl = 0;
  // By type: PTR target, SRV, TXT strings ("key=value"), A address.
  std::string ptr;
  Srv srv;
  std::vector<std::string> txt;
  std::array<std::uint8_t, 4> a{};
  std::string raw;  // rdata of other types, as received
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // 0x8400 for an authoritative response
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
  bool is_response() const { return (flags & 0x8000) != 0; }
};

// Encodes a message; names are compressed against earlier names. Throws
// AppError Invalid for a label longer than 63 bytes or a TXT string over 255.
std::string encode(const Message& m);
// Parses a packet; none when it is malformed in any way.
std::optional<Message> decode(std::string_view packet);

// Case-insensitive (ASCII) comparison of two names.
bool same_name(std::string_view a, std::string_view b);

}  // namespace glimmerdeck::sync::dns
