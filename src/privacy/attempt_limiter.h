#pragma once
// Wrong guesses at a short secret (a pairing code, a share password), counted
// per remote address: after kMaxAttempts wrong guesses within kWindow seconds
// an address is refused, without its guess being checked, until the oldest
// of them is kWindow old. A check in progress holds one of those places, so
// guesses sent side by side from one address never get more checks than a
// patient guesser would. Thread-safe.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace glimmerdeck::privacy {

class AttemptLimiter {
 public:
  static constexpr int kMaxAttempts = 5;
  static constexpr std::int64_t kWindow = 60;

  // Takes a place for one check from `address` at `now` (unix seconds);
  // false, with nothing taken, when the address is refused.
  bool begin(const std::string& address, std::int64_t now);
  // Ends a check that begin() let through: a wrong guess is recorded at
  // `now`, any other outcome gives its place back.
  void end(const std::string& address, std::int64_t now, bool wrong);

 private:
  struct Entry {
    std::vector<std::int64_t> wrong;  // times of wrong guesses, oldest first
    int checking = 0;
  };
  void prune(const std::string& address, std::int64_t now);
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace glimmerdeck::privacy
