// Feeds arbitrary bytes to the EXIF block parser and to the whole-file
// readers (as a JPEG-named file), which must never crash or hang.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "metadata/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerdeck::metadata;
  const auto facts = parse_exif_block(data, size);
  (void)exif_info_json_text(facts.exif);

  static const std::string path = "/tmp/gd-exif-fuzz-" + std::to_string(::getpid()) + ".jpg";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    (void)read_file_facts(path);
  }
  return 0;
}
