// Feeds arbitrary text to the PHC string codec: it must never crash, and
// whatever it accepts must encode to a string that parses back to the same fields.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/error.h"
#include "privacy/secret.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerdeck;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  privacy::PhcString phc;
  try {
    phc = privacy::parse_phc(text);
  } catch (const AppError&) {
    return 0;
  }
  if (privacy::parse_phc(privacy::encode_phc(phc)) != phc) std::abort();
  return 0;
}
