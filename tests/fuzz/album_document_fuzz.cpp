// Feeds arbitrary bytes to the shared-album document loader. Whatever loads
// must save back to the very same bytes and merge with itself unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "sync/album_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerdeck::sync;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    AlbumDocument doc = load_album_document(bytes);
    if (save_album_document(doc) != bytes) std::abort();
    if (merge_album_document(bytes, bytes) != bytes) std::abort();
  } catch (const glimmerdeck::AppError&) {
    if (merge_album_document(std::nullopt, bytes)) std::abort();
  }
  return 0;
}
