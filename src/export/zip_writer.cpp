/*
 * Writes zip archives straight to a file descriptor and reads them through libzip. On the writing
 * side, add_bytes, add_parts and add_file differ only in how they hand over source bytes;
 * add_member does the shared work and records an Entry for each member that succeeds. finish()
 * turns those entries into the central directory and commits the temporary file, and from then on
 * nothing can be added. pos_ must stay equal to the descriptor's own offset, because member
 * offsets are taken from it. On the reading side, read and extract share one loop that checks
 * sizes, and zip_files drives a ZipWriter from start to finish.
 */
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
constexpr std::uint16_t kVersionNeeded64 = 45;              // ZIP64 records
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;     // Unix attributes
constexpr std::uint16_t kVersionMadeBy64 = (3 << 8) | 45;
// The upper 16 bits of the external attributes hold the Unix mode, which readers honour because
// the "made by" field names Unix.
constexpr std::uint32_t kFileMode = 0100644u << 16;         // regular file, rw-r--r--
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
// The fixed part before the name: a 4-byte signature, five 16-bit fields, three 32-bit fields and
// two 16-bit lengths, 4 + 10 + 12 + 4 = 30.
constexpr std::size_t kLocalHeader = 30;
// The ZIP64 extra field of a local header: id, length, both sizes.
constexpr std::size_t kLocalZip64Extra = 4 + 16;
// A 32-bit size or offset field holding this defers to the ZIP64 field, so
// the plain format stores values below it only; a 16-bit count likewise.
constexpr std::uint64_t kMarker32 = 0xFFFFFFFFull;
constexpr std::uint64_t kMarker16 = 0xFFFF;

// Two files that both fall back to "file" collide like any other repeated name, so the second is
// refused by add_file.
std::string member_name(const fs::path& file) {
  const std::string name = file.filename().string();
  if (name.empty() || util::lossy_utf8(name) != name) return "file";
  return name;
}

// Text for a bare libzip code, for use when there is no zip_t to ask. The string belongs to the
// zip_error_t, so it is copied before zip_error_fini releases it.
std::string code_text(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string msg = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return msg;
}

// Zip fields are little-endian whatever the host: the low byte goes first and bits above 16 are
// dropped. Through put32, 0x04034b50 comes out as 50 4b 03 04, which is "PK" and two bytes.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}
// A 32-bit field: the value, or the marker when the ZIP64 field holds it.
std::uint32_t field32(std::uint64_t v, bool in_zip64) {
  // The narrowing loses nothing as long as callers set in_zip64 for every value from kMarker32 up,
  // as add_member and finish do.
  return in_zip64 ? static_cast<std::uint32_t>(kMarker32) : static_cast<std::uint32_t>(v);
}

// A pure ASCII name reads the same in either encoding, so the flag is set only when some byte is
// 0x80 or above.
std::uint16_t flags_for(std::string_view name) {
  for (const char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return kFlagUtf8;
  return 0;
}

// The local header; crc and sizes are filled in once known. With `zip64`
// both sizes go into a ZIP64 extra field (the format asks for both there).
std::string local_header(std::string_view name, std::uint32_t crc, std::uint64_t packed, std::uint64_t size,
                         bool zip64) {
  std::string h;
  h.reserve(kLocalHeader + name.size() + kLocalZip64Extra);
  put32(h, 0x04034b50);
  put16(h, zip64 ? kVersionNeeded64 : kVersionNeeded);
  put16(h, flags_for(name));
  put16(h, 8);  // Deflate
  put16(h, 0);  // 00:00:00
  put16(h, kDosDate1980);
  put32(h, crc);
  put32(h, field32(packed, zip64));
  put32(h, field32(size, zip64));
  put16(h, static_cast<std::uint32_t>(name.size()));
  // Must equal the bytes appended below: id, length and two 8-byte sizes, 20 in all.
  put16(h, zip64 ? kLocalZip64Extra : 0);
  h += name;
  if (zip64) {
    put16(h, 0x0001);
    put16(h, 16);
    // The uncompressed size comes first here, the reverse of the two fixed fields above.
    put64(h, size);
    put64(h, packed);
  }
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
  // Refused before a temporary is made. A path ending in a slash has an empty filename and is
  // treated as a directory too.
  if (archive.filename().empty() || fs::is_directory(archive)) {
    throw AppError::io(fmt::format("{}: Is a directory", util::path_text(archive)));
  }
  try {
    file_ = std::make_unique<file_safety::AtomicFile>(archive);
  } catch (const file_safety::AtomicFileError& e) {
    throw AppError::io(fmt::format("{}: {}", util::path_text(archive), std::strerror(e.error())));
  }
  // Borrowed: the AtomicFile owns the descriptor and closes it on commit or destruction.
  fd_ = file_->fd();
}

ZipWriter::~ZipWriter() = default;

// Writes at the descriptor's current offset, going on after short writes and interrupted calls.
// pos_ counts the bytes that did reach the file, so after a throw it can stand partway through a
// member; add_member winds it back.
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

// Writes a blank local header, lets `fill` stream the compressed data behind it, then overwrites
// the header with the real checksum and sizes. `fill` can run twice (see the ZIP64 restart), so it
// must be able to supply the member again from its beginning; the callers do so by addressing
// their source by offset.
template <class Fill>
bool ZipWriter::add_member(std::string_view name, std::uint64_t size, Fill&& fill) {
  using Step = ZipMemberError::Step;
  // A name enters names_ only once its member is complete, so a member that failed can be tried
  // again under the same name.
  if (names_.count(std::string(name)) != 0) return false;
  if (!file_) throw ZipMemberError(Step::Start, AppError::other("the archive is finished"));
  // The headers hold the name's length in 16 bits.
  if (name.size() > 0xFFFF) throw ZipMemberError(Step::Start, AppError::other("member name too long"));
  const std::uint64_t start = pos_;
  // The local header is written before the data, so its form is chosen
  // from the size: a member whose compressed size alone passes the plain
  // limit (data that does not compress, just under 4 GiB) is written again
  // with the ZIP64 field.
  bool zip64 = size >= kMarker32;
  while (true) {
    try {
      // Same name and same form as the final header, hence the same length, so the later overwrite
      // fits exactly.
      const std::string blank = local_header(name, 0, 0, 0, zip64);
      try {
        write_all(blank.data(), blank.size());
      } catch (const ZipMemberError& e) {
        // write_all reports Step::Write; a failure this early is relabelled as Start, with the
        // error's text kept.
        throw ZipMemberError(Step::Start, e);
      }
      DeflateTotals t;
      try {
        t = fill([this](const unsigned char* data, std::size_t len) { write_all(data, len); });
      } catch (const std::runtime_error& e) {  // zlib itself
        throw ZipMemberError(Step::Write, AppError::other(e.what()));
      }
      // The headers take `size` from the caller, not from the compressor, so the two must agree.
      if (t.in_bytes != size)
        throw ZipMemberError(Step::Write, AppError::other("the member's size changed while it was written"));
      // For example, 4294967290 bytes that do not compress are below the marker 4294967295, but
      // Deflate's overhead can carry the output past it. The header then needs 20 more bytes,
      // which cannot be inserted before data already written. The second pass has zip64 set, so
      // this happens at most once.
      if (!zip64 && t.out_bytes >= kMarker32) {
        zip64 = true;
        // Truncating does not move the file offset; without the seek the next write would leave a
        // gap of zeros.
        if (::ftruncate(fd_, static_cast<off_t>(start)) != 0 || ::lseek(fd_, static_cast<off_t>(start), SEEK_SET) < 0)
          throw ZipMemberError(Step::Write, AppError::other(std::strerror(errno)));
        pos_ = start;
        continue;
      }
      const std::string h = local_header(name, t.crc32, t.out_bytes, size, zip64);
      // pwrite leaves the file offset at the end of the data, where the next member or the central
      // directory begins.
      if (::pwrite(fd_, h.data(), h.size(), static_cast<off_t>(start)) != static_cast<ssize_t>(h.size()))
        throw ZipMemberError(Step::Write, AppError::other(std::strerror(errno)));
      entries_.push_back({std::string(name), start, t.crc32, t.out_bytes, size, zip64});
      names_.insert(std::string(name));
      return true;
    } catch (...) {
      // The archive goes on without the member.
      if (::ftruncate(fd_, static_cast<off_t>(start)) == 0 && ::lseek(fd_, static_cast<off_t>(start), SEEK_SET) >= 0)
        pos_ = start;
      // If either call failed, pos_ stays as it was, still matching the descriptor's offset. The
      // caller gets the original exception with its step.
      throw;
    }
  }
}

bool ZipWriter::add_bytes(std::string_view name, std::string_view bytes) {
  return add_member(name, bytes.size(), [&](const DeflateSink& sink) {
    return deflate_pieces(
        bytes.size(),
        [&](std::uint64_t off, std::size_t, unsigned char*) {
          // Points into the caller's bytes, so the scratch buffer is not needed.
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
  // The end of the last part, so that starts[k + 1] exists for every part k.
  starts.push_back(size);
  return add_member(name, size, [&](const DeflateSink& sink) {
    return deflate_pieces(
        size,
        [&](std::uint64_t off, std::size_t len, unsigned char* scratch) -> const unsigned char* {
          // At off == size the search below would land on the closing entry, which has no
          // successor.
          if (len == 0) return scratch;
          // The last part starting at or before `off`. With parts "ab", "" and "cde", starts is 0,
          // 2, 2, 5; offset 2 gives k = 2, passing over the empty part.
          auto k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), off) - starts.begin()) - 1;
          if (off + len <= starts[k + 1])  // within one part: no copy
            return reinterpret_cast<const unsigned char*>(parts[k].data()) + (off - starts[k]);
          std::size_t done = 0;
          // Gathers a range that crosses parts. In the same example, offset 1 and length 3 copy
          // "b" from part 0, step over part 1 and copy "cd" from part 2.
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
  // Tested before the file is opened, so a repeated name returns false even when the file cannot
  // be read.
  if (names_.count(std::string(name)) != 0) return false;
  Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw failed(Step::Open, errno);
  struct stat st {};
  // Taken from the open descriptor, so the size belongs to the file being read even if its name is
  // given to another one meanwhile.
  if (::fstat(in.fd, &st) != 0) throw failed(Step::Open, errno);
  // Opening a directory read-only succeeds, so the error is raised by hand.
  if (S_ISDIR(st.st_mode)) throw failed(Step::Open, EISDIR);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return add_member(name, size, [&](const DeflateSink& sink) {
    return deflate_pieces(
        size,
        [&](std::uint64_t off, std::size_t len, unsigned char* scratch) {
          std::size_t got = 0;
          while (got < len) {
            // Each read names its own offset and leaves no shared file position behind, so pieces
            // do not depend on the order they are asked for.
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
  if (!file_) throw AppError::other("the archive is finished");
  std::string cd;
  for (const Entry& e : entries_) {
    // Sizes and offset overflow independently: a small member beyond 4 GiB needs only its offset
    // in the extra field, a huge one at the start only its sizes.
    const bool offset64 = e.offset >= kMarker32;
    const bool zip64 = e.zip64_sizes || offset64;
    put32(cd, 0x02014b50);
    put16(cd, zip64 ? kVersionMadeBy64 : kVersionMadeBy);
    put16(cd, zip64 ? kVersionNeeded64 : kVersionNeeded);
    put16(cd, flags_for(e.name));
    put16(cd, 8);
    put16(cd, 0);
    put16(cd, kDosDate1980);
    put32(cd, e.crc);
    put32(cd, field32(e.packed, e.zip64_sizes));
    put32(cd, field32(e.size, e.zip64_sizes));
    put16(cd, static_cast<std::uint32_t>(e.name.size()));
    // 20 bytes for the sizes alone, 12 for the offset alone, 28 for both; this must match what is
    // appended after the name.
    put16(cd, zip64 ? 4 + (e.zip64_sizes ? 16 : 0) + (offset64 ? 8 : 0) : 0);  // extra field
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, kFileMode);
    put32(cd, field32(e.offset, offset64));
    cd += e.name;
    if (zip64) {
      // The ZIP64 field holds, in this order, the values whose plain field is the marker.
      put16(cd, 0x0001);
      put16(cd, (e.zip64_sizes ? 16 : 0) + (offset64 ? 8 : 0));
      if (e.zip64_sizes) {
        put64(cd, e.size);
        put64(cd, e.packed);
      }
      if (offset64) put64(cd, e.offset);
    }
  }
  const std::uint64_t cd_offset = pos_;
  // Read before the closing records are appended to the same string, since they do not count as
  // part of the directory.
  const std::uint64_t cd_size = cd.size();
  const std::uint64_t count = entries_.size();
  // A value equal to the marker already needs the ZIP64 record: 65535 members cannot be told from
  // "look there".
  if (count >= kMarker16 || cd_size >= kMarker32 || cd_offset >= kMarker32) {
    const std::uint64_t record_at = cd_offset + cd_size;
    put32(cd, 0x06064b50);  // ZIP64 end of central directory record
    // Two 16-bit, two 32-bit and four 64-bit fields: 4 + 8 + 32.
    put64(cd, 44);          // its size after this field
    put16(cd, kVersionMadeBy64);
    put16(cd, kVersionNeeded64);
    put32(cd, 0);
    put32(cd, 0);
    put64(cd, count);
    put64(cd, count);
    put64(cd, cd_size);
    put64(cd, cd_offset);
    put32(cd, 0x07064b50);  // its locator
    put32(cd, 0);
    put64(cd, record_at);
    put32(cd, 1);
  }
  put32(cd, 0x06054b50);
  put16(cd, 0);
  put16(cd, 0);
  // Each field is capped on its own: 70000 members show as 65535 here, while an offset that fits
  // keeps its true value.
  put16(cd, static_cast<std::uint32_t>(std::min(count, kMarker16)));
  put16(cd, static_cast<std::uint32_t>(std::min(count, kMarker16)));
  put32(cd, static_cast<std::uint32_t>(std::min(cd_size, kMarker32)));
  put32(cd, static_cast<std::uint32_t>(std::min(cd_offset, kMarker32)));
  put16(cd, 0);  // no comment
  try {
    write_all(cd.data(), cd.size());
  } catch (const ZipMemberError& e) {
    throw AppError::other(e.text());
  }
  try {
    file_->commit();
  } catch (const file_safety::AtomicFileError& e) {
    throw AppError::io(fmt::format("{}: {}", util::path_text(final_), std::strerror(e.error())));
  }
  // An empty file_ is what marks the archive as finished, for add_member and for a second
  // finish().
  file_.reset();
  fd_ = -1;
}

// ---- ZipReader ----

ZipReader::ZipReader(const fs::path& archive) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw AppError::io(std::strerror(errno));
  int err = 0;
  za_ = zip_fdopen(fd, 0, &err);  // owns fd from here on success
  // A constructor that throws gets no destructor call, so the descriptor libzip did not take over
  // is closed here.
  if (!za_) {
    ::close(fd);
    throw AppError::other(code_text(err));
  }
}

ZipReader::~ZipReader() {
  // Closes the archive without writing anything back.
  if (za_) zip_discard(za_);
}

std::vector<std::string> ZipReader::names() const {
  std::vector<std::string> out;
  const zip_int64_t n = zip_get_num_entries(za_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // The name's bytes as stored, without libzip converting them to UTF-8.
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
  // `valid` tells which fields libzip filled in. An empty member also yields 0; contains() tells
  // it from an absent one.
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
  // With no size recorded this is 0, and the first byte unpacked then counts as too many.
  const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  // Judged from the declared size, before anything is unpacked.
  if (declared > limit) throw AppError::other(fmt::format("member {} is larger than {} bytes", n, limit));
  FileCloser fc{zip_fopen(za, n.c_str(), 0)};
  if (!fc.f) throw AppError::other(zip_strerror(za));
  std::vector<char> buf(65536);
  std::uint64_t total = 0;
  while (true) {
    // Read until 0 rather than until `declared` bytes: libzip checks the checksum when it reaches
    // the end of the data.
    const zip_int64_t got = zip_fread(fc.f, buf.data(), buf.size());
    if (got < 0) throw AppError::other(zip_file_strerror(fc.f));
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // Comes before the sink, so the block that goes over is not delivered at all.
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

// Looks at no declared size; `n` alone bounds the buffer and the unpacking.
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
  // Created before the member is looked up, so after an exception an empty or partial file may
  // remain for the caller to handle.
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) throw AppError::io(fmt::format("{}: {}", util::path_text(out_path), std::strerror(errno)));
  stream_member(za_, name, UINT64_MAX, [&](const char* p, std::size_t n) {
    if (!out.write(p, static_cast<std::streamsize>(n)))
      throw AppError::io(fmt::format("{}: write failed", util::path_text(out_path)));
  });
  // Buffered bytes may fail only now, and the stream's destructor would not report it.
  if (!out.flush()) throw AppError::io(fmt::format("{}: write failed", util::path_text(out_path)));
}

// Both slashes count as separators whatever the platform. "a/../b" is reported because one whole
// component is "..", while "a..b" is not.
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
  // "/" and an empty path have no last component to take an extension and come back unchanged.
  if (p.filename().empty()) return p;
  return p.replace_extension("zip");
}

void zip_files(const fs::path& archive, const std::vector<fs::path>& files) {
  // Every file is readable before anything is added.
  for (const auto& f : files) {
    std::error_code ec;
    static_cast<void>(fs::file_size(f, ec));
    if (ec) throw AppError::io(fmt::format("{}: {}", util::path_text(f), ec.message()));
  }
  // An exception from here on destroys `zip` unfinished, which removes the temporary and leaves an
  // existing archive as it was.
  ZipWriter zip(archive);
  for (const auto& f : files) {
    bool added = false;
    try {
      added = zip.add_file(member_name(f), f);
    } catch (const ZipMemberError& e) {
      // Io errors from add_file already name the input file; the others carry no path, so the
      // archive's is put in front. The member's step is dropped either way.
      if (e.kind() == AppError::Kind::Io) throw AppError(e);
      throw AppError::io(fmt::format("{}: {}", util::path_text(archive), e.text()));
    }
    // Only the last path component is kept, so "a/x.jpg" and "b/x.jpg" collide here.
    if (!added) throw AppError::other("File already exists");
  }
  try {
    zip.finish();
  } catch (const AppError& e) {
    // As above: an Io error from finish() already names the archive.
    if (e.kind() == AppError::Kind::Io) throw;
    throw AppError::io(fmt::format("{}: {}", util::path_text(archive), e.text()));
  }
}

}  // namespace glimmerdeck::exporting
