// Feeds arbitrary bytes to the stored-rule reader, and whatever it accepts to
// the condition builder, and the same bytes to the strict perceptual-hash
// decoder: none of them may crash, hang or read out of bounds.
#include <cstdint>
#include <string_view>
#include <vector>

#include "albums/smart_rules.h"
#include "core/error.h"
#include "duplicates/duplicates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerdeck;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)duplicates::decode_phash(text);
  try {
    albums::SmartRule rule = albums::parse_smart_rule(text);
    std::vector<albums::SqlValue> values;
    (void)albums::build_smart_rule_sql(rule, values);
  } catch (const AppError&) {
  }
  return 0;
}
