#pragma once
// Which connections the LAN server takes: at most so many per remote
// address and so many in all. A connection past either cap makes room by
// closing the oldest idle one under that cap (one that has no request with
// the server: its head still arriving, or its reply done and the rest of its
// body being drained), or is refused when there is none. A connection whose
// request is with a handler is never idle, and stays counted until that
// handler is done even when its client has gone (event_loop.h).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "lan/connection.h"

namespace glimmerdeck::lan {

using Connections = std::map<std::uint64_t, std::unique_ptr<Connection>>;

// The key a connection is counted under: its remote IP ("" for a local peer).
std::string address_key(const Connection& c);

class Admission {
 public:
  Admission(std::size_t per_address, std::size_t total) : per_address_cap_(per_address), total_cap_(total) {}

  // Whether a new connection from `address` may join `open`; to make room it
  // calls `close` with the id of the oldest idle connection under a full cap.
  bool make_room(const Connections& open, const std::string& address,
                 const std::function<void(std::uint64_t)>& close) const;
  void taken(const std::string& address) { ++per_address_[address]; }
  void closed(const std::string& address);
  void clear() { per_address_.clear(); }

 private:
  std::size_t per_address_cap_;
  std::size_t total_cap_;
  std::map<std::string, std::size_t> per_address_;
};

}  // namespace glimmerdeck::lan
