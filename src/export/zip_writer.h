#pragma once
// Zip archives: every member Deflate at level 6, dated 1980-01-01 00:00:00,
// no encryption. The large-file (ZIP64) records are written only where a
// member's size or offset, or the member count, needs them, so an archive
// that fits the plain format is exactly that format. The one zip layer of the
// program: the photo export and the library backup write through ZipWriter
// (our own container and Deflate, large members compressed in parallel
// pieces), the backup restore reads through ZipReader (libzip).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "file_safety/atomic_file.h"

typedef struct zip zip_t;

namespace glimmerdeck::exporting {

// A member that could not be added, with the step that failed: Start (the
// member could not be begun: its name too long, its header not written),
// Open and Read (the input file; kind Io), Write (the compressed data not
// written).
class ZipMemberError : public AppError {
 public:
  enum class Step { Start, Open, Read, Write };
  ZipMemberError(Step step, AppError e) : AppError(std::move(e)), step_(step) {}
  Step step() const noexcept { return step_; }

 private:
  Step step_;
};

// Builds an archive through the atomic file writer (kept: flushed before and
// after the rename in finish()), so a failed or abandoned archive never
// appears under the final name (the temporary is removed by the destructor).
// Each member is compressed and written when it is added.
class ZipWriter {
 public:
  // Throws AppError Io when the temporary file cannot be created.
  explicit ZipWriter(const std::filesystem::path& archive);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds a member holding `bytes`. Returns false, adding nothing, when the
  // archive already holds `name`; throws ZipMemberError otherwise (kind Other).
  bool add_bytes(std::string_view name, std::string_view bytes);
  // As add_bytes of the parts joined in order, without joining them.
  bool add_parts(std::string_view name, const std::vector<std::string>& parts);
  // Adds a member holding the file's bytes, read now. Throws ZipMemberError:
  // Open or Read (kind Io) when the file cannot be read or changes size while
  // it is read; otherwise as add_bytes.
  bool add_file(std::string_view name, const std::filesystem::path& file);
  // Writes the central directory and renames the archive into place. Throws
  // AppError Other when the directory cannot be written, Io when the rename
  // or a flush fails.
  void finish();

 private:
  struct Entry {
    std::string name;
    std::uint64_t offset = 0;
    std::uint32_t crc = 0;
    std::uint64_t packed = 0;
    std::uint64_t size = 0;
    bool zip64_sizes = false;  // the local header carries the sizes in a ZIP64 field
  };
  template <class Fill>
  bool add_member(std::string_view name, std::uint64_t size, Fill&& fill);
  void write_all(const void* data, std::size_t len);
  std::filesystem::path final_;
  std::unique_ptr<file_safety::AtomicFile> file_;
  int fd_ = -1;
  std::uint64_t pos_ = 0;
  std::vector<Entry> entries_;
  std::unordered_set<std::string> names_;
};

// Reads members of an existing archive.
class ZipReader {
 public:
  // Throws AppError Io with the system's text when the file cannot be opened
  // and AppError Other with libzip's text when it is not a readable zip.
  explicit ZipReader(const std::filesystem::path& archive);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  std::vector<std::string> names() const;
  bool contains(std::string_view name) const;
  // The size the central directory declares for the member (0 when absent).
  std::uint64_t declared_size(std::string_view name) const;
  // The member's stored (compressed) size as declared (0 when absent).
  std::uint64_t compressed_size(std::string_view name) const;
  // The member's first `n` bytes (fewer when it is shorter), unpacking no
  // more than that. Throws AppError Other with libzip's text.
  std::string read_prefix(std::string_view name, std::size_t n) const;
  // The whole member, at most `limit` bytes. Throws AppError Other with
  // libzip's text on a read or checksum failure, or when the member is larger.
  std::string read(std::string_view name, std::uint64_t limit) const;
  // Streams the member into `out` (created or truncated), stopping at its
  // declared size. Throws AppError Other on a read failure, Io on a write one.
  void extract(std::string_view name, const std::filesystem::path& out) const;

 private:
  zip_t* za_ = nullptr;
};

// A member name that could escape a folder it is extracted to: absolute
// (a leading slash or backslash, a drive letter) or holding a ".." component.
bool unsafe_member_name(std::string_view name);

// Writes `archive` (an existing file is replaced) through ZipWriter. Members
// are the files in order, named by their last path component ("file" when
// there is none or it is not UTF-8). Throws AppError: Io when a file cannot
// be read (every size is read before anything is added), when the archive
// cannot be created or written; Other for a repeated member name.
void zip_files(const std::filesystem::path& archive, const std::vector<std::filesystem::path>& files);

// The archive beside a folder: its path without a trailing separator, with
// the last component's extension set to "zip" ("Trip.2024" -> "Trip.zip").
std::filesystem::path archive_path_for(std::string_view dest_dir);

}  // namespace glimmerdeck::exporting
