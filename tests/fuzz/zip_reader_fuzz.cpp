// Feeds arbitrary bytes to the zip reader as an archive: it must never crash
// or read past a member's declared size, and every member it reads must come
// back unchanged through the zip writer.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "export/zip_writer.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
namespace gx = glimmerdeck::exporting;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("zip_reader_fuzz.{}", ::getpid());
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using glimmerdeck::AppError;
  const fs::path in = work_dir() / "in.zip";
  std::ofstream(in, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                               static_cast<std::streamsize>(size));
  std::vector<std::pair<std::string, std::string>> members;
  try {
    gx::ZipReader reader(in);
    for (const std::string& name : reader.names()) {
      (void)gx::unsafe_member_name(name);
      const std::uint64_t declared = reader.declared_size(name);
      try {
        std::string bytes = reader.read(name, 1u << 20);
        if (bytes.size() > declared) std::abort();
        members.emplace_back(name, std::move(bytes));
      } catch (const AppError&) {
      }
    }
  } catch (const AppError&) {
    return 0;
  }

  const fs::path out = work_dir() / "out.zip";
  std::vector<std::pair<std::string, std::string>> written;
  try {
    gx::ZipWriter writer(out);
    for (auto& m : members) {
      // Names that are not UTF-8 are looked up through a guessed encoding.
      if (m.first.empty() || glimmerdeck::util::lossy_utf8(m.first) != m.first) continue;
      if (writer.add_bytes(m.first, m.second)) written.push_back(std::move(m));
    }
    writer.finish();
  } catch (const AppError&) {
    return 0;
  }
  gx::ZipReader back(out);
  if (back.names().size() != written.size()) std::abort();
  for (const auto& [name, bytes] : written) {
    if (back.read(name, bytes.size()) != bytes) std::abort();
  }
  return 0;
}
