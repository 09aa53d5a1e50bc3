#include "export/zip_writer.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "core/error.h"
#include "util/text.h"

namespace glimmerdeck::exporting {
namespace fs = std::filesystem;
namespace {

// 1980-01-01 in the zip format's date field; the time field is 0.
constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;

std::string member_name(const fs::path& file) {
  const std::string name = file.filename().string();
  if (name.empty() || util::lossy_utf8(name) != name) return "file";
  return name;
}

struct ZipCloser {
  zip_t* za = nullptr;
  ~ZipCloser() {
    if (za) zip_discard(za);
  }
};

}  // namespace

fs::path archive_path_for(std::string_view dest_dir) {
  std::string text(dest_dir);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path p(text);
  if (p.filename().empty()) return p;
  return p.replace_extension("zip");
}

void zip_files(const fs::path& archive, const std::vector<fs::path>& files) {
  // Every size first: a member too large for the plain format fails the
  // archive before anything is added.
  for (const auto& f : files) {
    std::error_code ec;
    const auto size = fs::file_size(f, ec);
    if (ec) throw AppError::io(fmt::format("{}: {}", util::path_text(f), ec.message()));
    if (size >= kMaxZipMember) throw AppError::io("Large file option has not been set");
  }
  if (archive.filename().empty() || fs::is_directory(archive)) {
    throw AppError::io(fmt::format("{}: Is a directory", util::path_text(archive)));
  }
  const fs::path tmp = archive.parent_path() / fmt::format(".{}.{}.tmp", archive.filename().string(), util::uuid_v4());
  int err = 0;
  ZipCloser zc;
  zc.za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!zc.za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw AppError::io(fmt::format("{}: {}", util::path_text(archive), msg));
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) throw AppError::io(fmt::format("{}: cannot open for reading", util::path_text(f)));
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(in.tellg());
    in.seekg(0);
    void* buf = std::malloc(size ? size : 1);
    if (!buf) throw AppError::io(fmt::format("{}: out of memory", util::path_text(f)));
    if (size && !in.read(static_cast<char*>(buf), static_cast<std::streamsize>(size))) {
      std::free(buf);
      throw AppError::io(fmt::format("{}: read failed", util::path_text(f)));
    }
    zip_source_t* src = zip_source_buffer(zc.za, buf, size, 1);
    if (!src) {
      std::free(buf);
      throw AppError::other(zip_strerror(zc.za));
    }
    const zip_int64_t idx = zip_file_add(zc.za, member_name(f).c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      throw AppError::other(zip_strerror(zc.za));
    }
    const auto u = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(zc.za, u, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(zc.za, u, 0, kDosDate1980, 0) != 0) {
      throw AppError::other(zip_strerror(zc.za));
    }
  }
  if (files.empty()) {
    // libzip writes no file for an archive without members; write the empty
    // archive (end of central directory only) ourselves.
    zip_discard(zc.za);
    zc.za = nullptr;
    static const unsigned char kEmpty[22] = {0x50, 0x4b, 0x05, 0x06};
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.write(reinterpret_cast<const char*>(kEmpty), sizeof kEmpty) || !(out.flush())) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw AppError::io(fmt::format("{}: write failed", util::path_text(archive)));
    }
  } else {
    if (zip_close(zc.za) != 0) {
      std::string msg = zip_strerror(zc.za);
      std::error_code ec;
      fs::remove(tmp, ec);
      throw AppError::io(fmt::format("{}: {}", util::path_text(archive), msg));
    }
    zc.za = nullptr;
  }
  std::error_code ec;
  fs::rename(tmp, archive, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw AppError::io(fmt::format("{}: {}", util::path_text(archive), ec.message()));
  }
}

}  // namespace glimmerdeck::exporting
