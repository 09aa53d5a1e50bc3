// Feeds arbitrary bodies to the multipart parser: every part's content lies
// inside the body.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sync/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerdeck::sync;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::size_t total = 0;
  for (const auto& p : parse_multipart(body, "--B")) total += p.data.size();
  if (total > size) std::abort();
  multipart_boundary(body);
  return 0;
}
