#pragma once
// Wrong guesses at a short secret (a pairing code, a share password), counted
// per remote address: after kMaxAttempts wrong guesses within kWindow seconds
// an address is refused, without its guess being checked, until the oldest
// of them is kWindow old. A check in progress holds one of those places, so
// guesses sent side by side from one address never get more checks than a
// patient guesser would. Addresses whose guesses have all aged out are
// forgotten (swept once a window), so the table holds only the addresses
// that guessed within the last window. Thread-safe.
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
  // Seconds from `now` until `address` may be checked again: 0 when it may
  // now; at least 1 when it is refused (checks of its own still running
  // hold their places for a moment only).
  std::int64_t retry_after(const std::string& address, std::int64_t now);
  // Addresses the table holds (tests).
  std::size_t tracked();

 private:
  struct Entry {
    std::vector<std::int64_t> wrong;  // times of wrong guesses, oldest first
    int checking = 0;
  };
  void prune(const std::string& address, std::int64_t now);
  void sweep(std::int64_t now);
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::int64_t swept_at_ = 0;
};

}  // namespace glimmerdeck::privacy
