#include "export/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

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

std::string code_text(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string msg = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return msg;
}

}  // namespace

// ---- ZipWriter ----

ZipWriter::ZipWriter(const fs::path& archive) : final_(archive) {
  if (archive.filename().empty() || fs::is_directory(archive)) {
    throw AppError::io(fmt::format("{}: Is a directory", util::path_text(archive)));
  }
  temp_ = archive.parent_path() / fmt::format(".{}.{}.tmp", archive.filename().string(), util::uuid_v4());
  // Created here so a folder that cannot take the archive fails now, not at finish().
  const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw AppError::io(fmt::format("{}: {}", util::path_text(archive), std::strerror(errno)));
  ::close(fd);
  int err = 0;
  za_ = zip_open(temp_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za_) {
    std::error_code ec;
    fs::remove(temp_, ec);
    throw AppError::io(fmt::format("{}: {}", util::path_text(archive), code_text(err)));
  }
}

ZipWriter::~ZipWriter() {
  if (za_) zip_discard(za_);
  if (!done_) {
    std::error_code ec;
    fs::remove(temp_, ec);
  }
}

bool ZipWriter::add_source(std::string_view name, zip_source_t* src) {
  const std::string n(name);
  const zip_int64_t idx = zip_file_add(za_, n.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    if (zip_error_code_zip(zip_get_error(za_)) == ZIP_ER_EXISTS) {
      zip_error_clear(za_);
      return false;
    }
    throw AppError::other(zip_strerror(za_));
  }
  const auto u = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za_, u, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(za_, u, 0, kDosDate1980, 0) != 0)
    throw AppError::other(zip_strerror(za_));
  ++members_;
  return true;
}

bool ZipWriter::add_bytes(std::string_view name, std::string bytes) {
  if (bytes.size() >= kMaxZipMember) throw AppError::other("Large file option has not been set");
  void* buf = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (!buf) throw AppError::other("Malloc failure");
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
  zip_source_t* src = zip_source_buffer(za_, buf, bytes.size(), 1);
  if (!src) {
    std::free(buf);
    throw AppError::other(zip_strerror(za_));
  }
  return add_source(name, src);
}

bool ZipWriter::add_file(std::string_view name, const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) throw AppError::io(fmt::format("{}: {}", util::path_text(file), ec.message()));
  if (size >= kMaxZipMember) throw AppError::io("Large file option has not been set");
  zip_source_t* src = zip_source_file(za_, file.c_str(), 0, -1);
  if (!src) throw AppError::other(zip_strerror(za_));
  return add_source(name, src);
}

void ZipWriter::finish() {
  if (members_ == 0) {
    // libzip removes an archive without members; write the empty archive
    // (end of central directory only) ourselves.
    zip_discard(za_);
    za_ = nullptr;
    static const unsigned char kEmpty[22] = {0x50, 0x4b, 0x05, 0x06};
    std::ofstream out(temp_, std::ios::binary | std::ios::trunc);
    if (!out.write(reinterpret_cast<const char*>(kEmpty), sizeof kEmpty) || !(out.flush()))
      throw AppError::io(fmt::format("{}: write failed", util::path_text(final_)));
  } else {
    if (zip_close(za_) != 0) throw AppError::other(zip_strerror(za_));
    za_ = nullptr;
  }
  std::error_code ec;
  fs::rename(temp_, final_, ec);
  if (ec) throw AppError::io(fmt::format("{}: {}", util::path_text(final_), ec.message()));
  done_ = true;
}

// ---- ZipReader ----

ZipReader::ZipReader(const fs::path& archive) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw AppError::io(std::strerror(errno));
  int err = 0;
  za_ = zip_fdopen(fd, 0, &err);  // owns fd from here on success
  if (!za_) {
    ::close(fd);
    throw AppError::other(code_text(err));
  }
}

ZipReader::~ZipReader() {
  if (za_) zip_discard(za_);
}

std::vector<std::string> ZipReader::names() const {
  std::vector<std::string> out;
  const zip_int64_t n = zip_get_num_entries(za_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    out.emplace_back(name ? name : "");
  }
  return out;
}

bool ZipReader::contains(std::string_view name) const {
  return zip_name_locate(za_, std::string(name).c_str(), 0) >= 0;
}

std::uint64_t ZipReader::declared_size(std::string_view name) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za_, std::string(name).c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return 0;
  return st.size;
}

namespace {

struct FileCloser {
  zip_file_t* f = nullptr;
  ~FileCloser() {
    if (f) zip_fclose(f);
  }
};

// Calls sink(bytes, n) for each piece of the member, never past its declared size.
template <class Sink>
void stream_member(zip_t* za, std::string_view name, std::uint64_t limit, Sink&& sink) {
  const std::string n(name);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za, n.c_str(), 0, &st) != 0) throw AppError::other(zip_strerror(za));
  const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  if (declared > limit) throw AppError::other(fmt::format("member {} is larger than {} bytes", n, limit));
  FileCloser fc{zip_fopen(za, n.c_str(), 0)};
  if (!fc.f) throw AppError::other(zip_strerror(za));
  std::vector<char> buf(65536);
  std::uint64_t total = 0;
  while (true) {
    const zip_int64_t got = zip_fread(fc.f, buf.data(), buf.size());
    if (got < 0) throw AppError::other(zip_file_strerror(fc.f));
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > declared) throw AppError::other(fmt::format("member {} is larger than its declared size", n));
    sink(buf.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace

std::string ZipReader::read(std::string_view name, std::uint64_t limit) const {
  std::string out;
  stream_member(za_, name, limit, [&](const char* p, std::size_t n) { out.append(p, n); });
  return out;
}

void ZipReader::extract(std::string_view name, const fs::path& out_path) const {
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) throw AppError::io(fmt::format("{}: {}", util::path_text(out_path), std::strerror(errno)));
  stream_member(za_, name, UINT64_MAX, [&](const char* p, std::size_t n) {
    if (!out.write(p, static_cast<std::streamsize>(n)))
      throw AppError::io(fmt::format("{}: write failed", util::path_text(out_path)));
  });
  if (!out.flush()) throw AppError::io(fmt::format("{}: write failed", util::path_text(out_path)));
}

bool unsafe_member_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// ---- whole files ----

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
  ZipWriter zip(archive);
  for (const auto& f : files) {
    if (!zip.add_file(member_name(f), f)) throw AppError::other("File already exists");
  }
  try {
    zip.finish();
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::Io) throw;
    throw AppError::io(fmt::format("{}: {}", util::path_text(archive), e.text()));
  }
}

}  // namespace glimmerdeck::exporting
