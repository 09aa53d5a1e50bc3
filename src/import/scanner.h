#pragma once
// The folder scan: walks a folder, indexes the photo and video files the
// library does not hold yet (in parallel) and writes their rows in chunks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/events.h"
#include "db/connection.h"
#include "metadata/exif.h"

namespace glimmerdeck::file_safety {
class LiveDatabase;
}

namespace glimmerdeck::import {

struct MediaKind {
  std::string_view kind;  // "image" or "video"
  bool is_video = false;
  bool is_raw = false;
};

// By the final extension (ASCII lower-cased); absent for non-media paths.
std::optional<MediaKind> media_kind(const std::filesystem::path& path);
// "application/octet-stream" for an extension the table does not know.
std::string mime_type_for(std::string_view lower_ext);
// The final extension, lower-cased; absent when there is none or it is not
// valid UTF-8 (a name whose only dot is its first character has none).
std::optional<std::string> file_extension(const std::filesystem::path& path);

struct PhotoFlags {
  bool is_panorama = false;
  bool is_screenshot = false;
  bool is_selfie = false;
};
PhotoFlags classify_photo(std::string_view filename, std::optional<std::uint32_t> width,
                          std::optional<std::uint32_t> height, const metadata::ExifInfo& exif);

struct FileRecord {
  metadata::ExifInfo exif;
  std::filesystem::path path;
  std::string sha256;
  std::optional<std::string> captured_at;
  std::optional<std::string> phash;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::string_view kind;
  bool is_video = false;
  bool is_raw = false;
  std::uint64_t size_bytes = 0;
  // The path as stored: the file's real bytes, which need not be UTF-8.
  std::string stored_path;
  // Live-photo companion, looked up while indexing so that no file-system
  // call happens under the database mutex.
  bool is_live_photo = false;
  std::optional<std::string> motion_path;
};

// What the scan needs from its surroundings; tests replace the battery and
// the sleeps.
struct ScanHooks {
  std::function<void()> throttle;                 // default: throttle_background_work
  std::function<bool()> pause_on_battery;         // default: the throttle settings' switch
  std::function<std::optional<bool>()> on_battery;  // default: the power-supply state
  std::function<void(std::chrono::milliseconds)> sleep;
  // Files this scan leaves out (the watcher's files still being written); empty: none.
  std::function<bool(const std::filesystem::path&)> skip;
};

// Case-insensitive sibling lookup, one directory listing per folder per scan.
class CompanionFinder {
 public:
  // The real path of `dir`/`name` matched ignoring ASCII case, when it exists.
  std::optional<std::filesystem::path> find(const std::filesystem::path& dir, const std::string& name);
  // Records a file created after its folder was listed; nothing when the
  // folder has not been listed yet.
  void add(const std::filesystem::path& path);
  void clear();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> folders_;
};

struct ScanContext {
  std::atomic<std::uint64_t> processed{0};
  core::EventSink* events = nullptr;
  std::int64_t library_id = 0;
  std::uint64_t total = 0;
  ScanHooks hooks;
  CompanionFinder companions;
  // A finder that outlives the scan (the batch importer's); null: `companions`.
  CompanionFinder* kept_companions = nullptr;
  // The database whose files (by device and inode) are never opened nor
  // catalogued; null: the running program's.
  const file_safety::LiveDatabase* live_database = nullptr;
};

// Indexes one file; nothing when it is to be passed over.
std::optional<FileRecord> index_file(ScanContext& ctx, const std::filesystem::path& path);

// Media files under `folder` (or `folder` itself when it is one), walk order.
// The program's data folder is passed over wherever the walk meets it
// (compared by device and inode of each folder entered), and nothing is
// found when `folder` lies in it, unless under its `_imports` (cloud
// downloads are imported from there).
std::vector<std::filesystem::path> walk_media(const std::filesystem::path& folder);

// Throws AppError Invalid "the folder names the library database" when
// `folder` is, through any link, the database at `database` or a companion.
void refuse_database_root(const std::filesystem::path& database, const std::filesystem::path& folder);

// Answers the number of photo rows created. Throws AppError Invalid "the
// folder names the library database" when `folder` is, through any link, the
// connection's database or a companion; Invalid "<folder> is the program's
// data folder" / "… is inside the program's data folder" for a root there
// (one under `_imports` excepted); AppError Db when the known-path read, a
// chunk's transaction or a photo/EXIF insert fails. Each file is opened once
// (file_safety::open_input) and every reader reads that descriptor; files that
// turn out to be the database under another name are passed over (and logged).
std::uint64_t scan_folder(core::EventSink& events, const db::DbHandle& db, std::int64_t library_id,
                          const std::filesystem::path& folder, const ScanHooks& hooks = {});

// Imports a folder that only its owner fills (a cloud source's downloads),
// batch by batch, with the rows and "scan_progress" events scan_folder gives:
// the first batch is a whole scan_folder, which also learns the folder's media
// files; a later one indexes only the files handed in (those the walk would
// keep and the library does not hold), without walking the folder or reading
// every path of the library. Files placed there by others are seen only when
// a failed batch makes the next one a whole scan again.
//
// The owner may hand each finished file to `read_ahead` at once: its content
// is then read (hashes, metadata, decode) in the background while the owner
// goes on, and the next batch only completes and writes what was read. The
// rows and events are those of reading it in the batch.
class FolderBatchImport {
 public:
  explicit FolderBatchImport(std::filesystem::path folder);
  ~FolderBatchImport();  // waits for the reads still running
  FolderBatchImport(const FolderBatchImport&) = delete;
  FolderBatchImport& operator=(const FolderBatchImport&) = delete;

  // Starts reading a file below the folder that will not change before the
  // next batch; other paths are ignored.
  void read_ahead(const std::filesystem::path& file);
  // Answers the number of photo rows created; throws as scan_folder does.
  std::uint64_t import(core::EventSink& events, const db::DbHandle& db, std::int64_t library_id,
                       const std::vector<std::filesystem::path>& added, const ScanHooks& hooks = {});
  const std::filesystem::path& folder() const { return folder_; }

  struct ReadAhead;

 private:
  std::uint64_t index_batch(core::EventSink& events, const db::DbHandle& db, std::int64_t library_id,
                            const std::vector<std::filesystem::path>& todo, const ScanHooks& hooks);

  std::filesystem::path folder_;
  std::unique_ptr<ReadAhead> ahead_;
  bool walked_ = false;
  std::unordered_set<std::string> media_;  // the folder's media files: the walk's candidate total
  // The folder listed once, then kept up to date with the files handed in.
  CompanionFinder companions_;
};

inline constexpr std::size_t kWriteChunk = 500;
// The largest file a scan worker reads whole into memory; larger ones are
// streamed by each reader.
inline constexpr std::uintmax_t kWholeReadLimit = 64ull << 20;
// The longest a scan holds the library's write lock in one transaction.
inline constexpr std::chrono::milliseconds kMaxWriteHold{250};

}  // namespace glimmerdeck::import
