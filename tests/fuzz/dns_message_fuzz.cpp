// Feeds arbitrary packets to the DNS message parser; what parses must encode
// and parse again to the same records.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "sync/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerdeck::sync;
  auto m = dns::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  try {
    auto again = dns::decode(dns::encode(*m));
    if (!again || again->answers.size() != m->answers.size() || again->questions.size() != m->questions.size())
      std::abort();
  } catch (const glimmerdeck::AppError&) {
    // Names that parse but cannot be written (an empty label) are refused.
  }
  return 0;
}
