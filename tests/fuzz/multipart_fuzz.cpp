// Feeds arbitrary bodies to the multipart parser: every part's content lies
// inside the body.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sync/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerdeck::sync;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto& p : parse_multipart(body, "--B")) {
    if (p.data.data() < body.data() || p.data.data() + p.data.size() > body.data() + body.size()) std::abort();
  }
  multipart_boundary(body);
  return 0;
}
