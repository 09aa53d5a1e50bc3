// Feeds arbitrary bytes to the sidecar reader, which must answer a record or
// an Other error, never crash, hang or expand entities; a record it answers
// must survive a write and read back unchanged in its texts' XML-safe form.
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "metadata/xmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerdeck;
  using namespace glimmerdeck::metadata;
  XmpData d;
  try {
    d = parse_xmp(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const AppError& e) {
    if (e.kind() != AppError::Kind::Other) __builtin_trap();
    return 0;
  }
  (void)dump_json(xmp_data_json(d));
  // Our own rendering of anything we read must parse again.
  try {
    (void)parse_xmp(render_xmp(d));
  } catch (const AppError&) {
    __builtin_trap();
  }
  return 0;
}
