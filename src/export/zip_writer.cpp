#include "export/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "export/deflate.h"
#include "util/text.h"

namespace glimmerdeck::exporting {
namespace fs = std::filesystem;
namespace {

// 1980-01-01 in the zip format's date field; the time field is 0.
constexpr std::uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;
constexpr std::uint16_t kVersionNeeded = 20;                // Deflate
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;     // Unix attributes
constexpr std::uint32_t kFileMode = 0100644u << 16;         // regular file, rw-r--r--
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::size_t kLocalHeader = 30;
// The plain format's offset limit: 0xFFFFFFFF is the large-file option's marker.
constexpr std::uint64_t kMaxOffset = 0xFFFFFFFEull;

const char kTooLarge[] = "Large file option has not been set";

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

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::uint16_t flags_for(std::string_view name) {
  for (const char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return kFlagUtf8;
  return 0;
}

// The 30-byte local header; crc and sizes are filled in once known.
std::string local_header(std::string_view name, std::uint32_t crc, std::uint32_t packed, std::uint32_t size) {
  std::string h;
  h.reserve(kLocalHeader + name.size());
  put32(h, 0x04034b50);
  put16(h, kVersionNeeded);
  put16(h, flags_for(name));
  put16(h, 8);  // Deflate
  put16(h, 0);  // 00:00:00
  put16(h, kDosDate1980);
  put32(h, crc);
  put32(h, packed);
  put32(h, size);
  put16(h, static_cast<std::uint32_t>(name.size()));
  put16(h, 0);
  h += name;
  return h;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ---- ZipWriter ----

ZipWriter::ZipWriter(const fs::path& archive) : final_(archive) {
  if (archive.filename().empty() || fs::is_directory(archive)) {
    throw AppError::io(fmt::format("{}: Is a directory", util::path_text(archive)));
  }
  temp_ = archive.parent_path() / fmt::format(".{}.{}.tmp", archive.filename().string(), util::uuid_v4());
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) throw AppError::io(fmt::format("{}: {}", util::path_text(archive), std::strerror(errno)));
}

ZipWriter::~ZipWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) {
    std::error_code ec;
    fs::remove(temp_, ec);
  }
}

void ZipWriter::write_all(const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd_, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ZipMemberError(ZipMemberError::Step::Write, AppError::other(std::strerror(errno)));
    }
    p += n;
    len -= static_cast<std::size_t>(n);
    pos_ += static_cast<std::uint64_t>(n);
  }
}

template <class Fill>
bool ZipWriter::add_member(std::string_view name, std::uint64_t size, Fill&& fill) {
  using Step = ZipMemberError::Step;
  if (names_.count(std::string(name)) != 0) return false;
  if (members_left() == 0)
    throw ZipMemberError(Step::Start, AppError::other("too many members for an archive without the large-file option"));
  if (pos_ > kMaxOffset || name.size() > 0xFFFF) throw ZipMemberError(Step::Start, AppError::other(kTooLarge));
  if (size >= kMaxZipMember) throw ZipMemberError(Step::Write, AppError::other(kTooLarge));
  const std::uint64_t start = pos_;
  try {
    try {
      write_all(local_header(name, 0, 0, 0).data(), kLocalHeader + name.size());
    } catch (const ZipMemberError& e) {
      throw ZipMemberError(Step::Start, e);
    }
    DeflateTotals t;
    try {
      t = fill([this](const unsigned char* data, std::size_t len) { write_all(data, len); });
    } catch (const std::runtime_error& e) {  // zlib itself
      throw ZipMemberError(Step::Write, AppError::other(e.what()));
    }
    if (t.in_bytes != size || t.out_bytes >= kMaxZipMember)
      throw ZipMemberError(Step::Write, AppError::other(kTooLarge));
    const std::string h =
        local_header(name, t.crc32, static_cast<std::uint32_t>(t.out_bytes), static_cast<std::uint32_t>(size));
    if (::pwrite(fd_, h.data(), kLocalHeader, static_cast<off_t>(start)) != static_cast<ssize_t>(kLocalHeader))
      throw ZipMemberError(Step::Write, AppError::other(std::strerror(errno)));
    entries_.push_back({std::string(name), start, t.crc32, static_cast<std::uint32_t>(t.out_bytes),
                        static_cast<std::uint32_t>(size)});
    names_.insert(std::string(name));
    return true;
  } catch (...) {
    // The archive goes on without the member.
    if (::ftruncate(fd_, static_cast<off_t>(start)) == 0 && ::lseek(fd_, static_cast<off_t>(start), SEEK_SET) >= 0)
      pos_ = start;
    throw;
  }
}

bool ZipWriter::add_bytes(std::string_view name, std::string_view bytes) {
  return add_member(name, bytes.size(), [&](const DeflateSink& sink) {
    return deflate_pieces(
        bytes.size(),
        [&](std::uint64_t off, std::size_t, unsigned char*) {
          return reinterpret_cast<const unsigned char*>(bytes.data()) + off;
        },
        sink);
  });
}

bool ZipWriter::add_parts(std::string_view name, const std::vector<std::string>& parts) {
  // starts[k] is where part k begins in the member.
  std::vector<std::uint64_t> starts;
  starts.reserve(parts.size() + 1);
  std::uint64_t size = 0;
  for (const std::string& p : parts) {
    starts.push_back(size);
    size += p.size();
  }
  starts.push_back(size);
  return add_member(name, size, [&](const DeflateSink& sink) {
    return deflate_pieces(
        size,
        [&](std::uint64_t off, std::size_t len, unsigned char* scratch) -> const unsigned char* {
          if (len == 0) return scratch;
          auto k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), off) - starts.begin()) - 1;
          if (off + len <= starts[k + 1])  // within one part: no copy
            return reinterpret_cast<const unsigned char*>(parts[k].data()) + (off - starts[k]);
          std::size_t done = 0;
          while (done < len) {
            const std::uint64_t at = off + done;
            while (at >= starts[k + 1]) ++k;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, starts[k + 1] - at));
            std::memcpy(scratch + done, parts[k].data() + (at - starts[k]), n);
            done += n;
          }
          return scratch;
        },
        sink);
  });
}

bool ZipWriter::add_file(std::string_view name, const fs::path& file) {
  using Step = ZipMemberError::Step;
  auto failed = [&](Step step, int err) {
    return ZipMemberError(step, AppError::io(fmt::format("{}: {}", util::path_text(file), std::strerror(err))));
  };
  if (names_.count(std::string(name)) != 0) return false;
  Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw failed(Step::Open, errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw failed(Step::Open, errno);
  if (S_ISDIR(st.st_mode)) throw failed(Step::Open, EISDIR);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return add_member(name, size, [&](const DeflateSink& sink) {
    return deflate_pieces(
        size,
        [&](std::uint64_t off, std::size_t len, unsigned char* scratch) {
          std::size_t got = 0;
          while (got < len) {
            const ssize_t n = ::pread(in.fd, scratch + got, len - got, static_cast<off_t>(off + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw failed(Step::Read, errno);
            if (n == 0)
              throw ZipMemberError(Step::Read, AppError::io(fmt::format("{}: file shrank while it was read",
                                                                        util::path_text(file))));
            got += static_cast<std::size_t>(n);
          }
          return static_cast<const unsigned char*>(scratch);
        },
        sink);
  });
}

void ZipWriter::finish() {
  std::string cd;
  for (const Entry& e : entries_) {
    put32(cd, 0x02014b50);
    put16(cd, kVersionMadeBy);
    put16(cd, kVersionNeeded);
    put16(cd, flags_for(e.name));
    put16(cd, 8);
    put16(cd, 0);
    put16(cd, kDosDate1980);
    put32(cd, e.crc);
    put32(cd, e.packed);
    put32(cd, e.size);
    put16(cd, static_cast<std::uint32_t>(e.name.size()));
    put16(cd, 0);  // extra field
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, kFileMode);
    put32(cd, static_cast<std::uint32_t>(e.offset));
    cd += e.name;
  }
  if (pos_ > kMaxOffset || cd.size() > kMaxOffset - pos_) throw AppError::other(kTooLarge);
  const auto cd_size = static_cast<std::uint32_t>(cd.size());
  put32(cd, 0x06054b50);
  put16(cd, 0);
  put16(cd, 0);
  put16(cd, static_cast<std::uint32_t>(entries_.size()));
  put16(cd, static_cast<std::uint32_t>(entries_.size()));
  put32(cd, cd_size);
  put32(cd, static_cast<std::uint32_t>(pos_));
  put16(cd, 0);  // no comment
  try {
    write_all(cd.data(), cd.size());
  } catch (const ZipMemberError& e) {
    throw AppError::other(e.text());
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw AppError::other(std::strerror(errno));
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

std::uint64_t ZipReader::compressed_size(std::string_view name) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za_, std::string(name).c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE)) return 0;
  return st.comp_size;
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

std::string ZipReader::read_prefix(std::string_view name, std::size_t n) const {
  FileCloser fc{zip_fopen(za_, std::string(name).c_str(), 0)};
  if (!fc.f) throw AppError::other(zip_strerror(za_));
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const zip_int64_t r = zip_fread(fc.f, out.data() + got, n - got);
    if (r < 0) throw AppError::other(zip_file_strerror(fc.f));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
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
    bool added = false;
    try {
      added = zip.add_file(member_name(f), f);
    } catch (const ZipMemberError& e) {
      if (e.kind() == AppError::Kind::Io) throw AppError(e);
      throw AppError::io(fmt::format("{}: {}", util::path_text(archive), e.text()));
    }
    if (!added) throw AppError::other("File already exists");
  }
  try {
    zip.finish();
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::Io) throw;
    throw AppError::io(fmt::format("{}: {}", util::path_text(archive), e.text()));
  }
}

}  // namespace glimmerdeck::exporting
