#include "import/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "file_safety/destination_guard.h"
#include "file_safety/input_file.h"
#include "file_safety/own_folders.h"
#include "core/error.h"
#include "core/logging.h"
#include "core/paths.h"
#include "imaging/decode.h"
#include "import/hashing.h"
#include "throttle/throttle.h"
#include "platform/battery.h"
#include "util/file_bytes.h"
#include "util/mime.h"
#include "util/text.h"
#include "volumes/volumes.h"

namespace glimmerdeck::import {
namespace {

namespace fs = std::filesystem;

bool valid_utf8(std::string_view s) { return util::lossy_utf8(s) == s; }

using util::ascii_lower;

Json progress(std::int64_t library_id, std::uint64_t total, std::uint64_t processed, std::string current_path,
              std::string_view phase, bool finished) {
  Json j = Json::object();
  j["library_id"] = library_id;
  j["total"] = total;
  j["processed"] = processed;
  j["current_path"] = std::move(current_path);
  j["phase"] = phase;
  j["finished"] = finished;
  return j;
}

void emit_progress(core::EventSink& events, const Json& payload) {
  try {
    events.emit("scan_progress", payload);
  } catch (...) {
    // A front end that cannot be reached must not stop an import.
  }
}

ScanHooks with_defaults(ScanHooks hooks) {
  if (!hooks.throttle) hooks.throttle = [] { throttle::throttle_background_work(); };
  if (!hooks.pause_on_battery) hooks.pause_on_battery = [] { return throttle::throttle_settings().pause_on_battery; };
  if (!hooks.on_battery) hooks.on_battery = [] { return platform::battery_discharging(); };
  if (!hooks.sleep) hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return hooks;
}

void battery_wait(const ScanHooks& hooks) {
  while (hooks.pause_on_battery()) {
    const auto discharging = hooks.on_battery();
    if (!discharging || !*discharging) return;
    hooks.sleep(std::chrono::seconds(2));
  }
}

constexpr const char* kInsertPhoto =
    "INSERT OR IGNORE INTO photos\n"
    "(uuid, library_id, path, filename, extension, mime_type, size_bytes,\n"
    "sha256, phash, width, height, orientation, captured_at,\n"
    "is_video, is_raw, is_live_photo, motion_path,\n"
    "is_panorama, is_screenshot, is_selfie)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20)";

constexpr const char* kInsertExif =
    "INSERT OR REPLACE INTO exif\n"
    "(photo_id, camera_make, camera_model, lens, iso, aperture, shutter,\n"
    "focal_length, flash, gps_lat, gps_lng, gps_alt, raw_json)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)";

constexpr const char* kInsertFts =
    "INSERT INTO photos_fts (rowid, filename, camera, tags, album_names)\n"
    "VALUES (?1, ?2, ?3, '', '')";

std::string e_or_empty(const std::optional<std::string>& s) { return s ? *s : std::string(); }

std::optional<std::int64_t> opt_u32(std::optional<std::uint32_t> v) {
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

// Writes one record inside the chunk's transaction; true when a row was created.
bool write_record(db::Connection& conn, std::int64_t library_id, const FileRecord& r) {
  // The name's real bytes: two names that differ only in bytes that are not
  // UTF-8 are two files. Only the search text gets the display form.
  const std::string filename = r.path.filename().native();
  const std::optional<std::string> ext = file_extension(r.path);
  const std::string mime = ext ? mime_type_for(*ext) : "application/octet-stream";
  const PhotoFlags flags = classify_photo(filename, r.width, r.height, r.exif);
  {
    auto st = conn.prepare_cached(kInsertPhoto);
    st->bind_all(util::uuid_v4(), library_id, r.stored_path, filename, ext, mime,
                 static_cast<std::int64_t>(r.size_bytes), r.sha256, r.phash, opt_u32(r.width), opt_u32(r.height),
                 std::int64_t{0}, r.captured_at, r.is_video, r.is_raw, r.is_live_photo, r.motion_path,
                 flags.is_panorama, flags.is_screenshot, flags.is_selfie);
    if (st->exec() == 0) return false;  // another scan holds this path already
  }
  const std::int64_t photo_id = conn.last_insert_rowid();
  try {
    if (auto vol = volumes::volume_for_path(conn, library_id, r.stored_path)) {
      conn.execute("UPDATE photos SET volume_id = ?1 WHERE id = ?2", *vol, photo_id);
    }
  } catch (const AppError&) {
    // Without a volume the photo is still catalogued.
  }
  {
    const auto& e = r.exif;
    auto st = conn.prepare_cached(kInsertExif);
    st->bind_all(photo_id, e.camera_make, e.camera_model, e.lens, opt_u32(e.iso), e.aperture, e.shutter,
                 e.focal_length, opt_u32(e.flash), e.gps_lat, e.gps_lng, e.gps_alt,
                 metadata::exif_info_json_text(e));
    st->exec();
  }
  try {
    const std::string camera = e_or_empty(r.exif.camera_make) + " " + e_or_empty(r.exif.camera_model);
    conn.execute(kInsertFts, photo_id, util::lossy_utf8(filename), camera);
  } catch (const AppError&) {
    // The search index is best effort; the photo row stands.
  }
  return true;
}

}  // namespace

std::optional<std::string> file_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return std::nullopt;
  return ascii_lower(std::move(ext));
}

std::optional<MediaKind> media_kind(const fs::path& path) {
  const auto ext = file_extension(path);
  if (!ext) return std::nullopt;
  // Which files the catalogue takes, and their MIME types, come from the one
  // extension table in util, so cataloguing and serving agree.
  const util::MediaFormat* row = util::media_format(*ext);
  if (!row) return std::nullopt;
  switch (row->media) {
    case util::MediaClass::Image: return MediaKind{"image", false, false};
    case util::MediaClass::RawImage: return MediaKind{"image", false, true};
    case util::MediaClass::Video: return MediaKind{"video", true, false};
    case util::MediaClass::None: break;
  }
  return std::nullopt;
}

std::string mime_type_for(std::string_view lower_ext) {
  return std::string(util::mime_for_extension(lower_ext));
}

PhotoFlags classify_photo(std::string_view filename, std::optional<std::uint32_t> width,
                          std::optional<std::uint32_t> height, const metadata::ExifInfo& exif) {
  PhotoFlags f;
  if (width && height) {
    // Read as signed 32-bit values, as the stored columns are.
    const auto w = static_cast<std::int32_t>(*width);
    const auto h = static_cast<std::int32_t>(*height);
    if (w > 0 && h > 0) {
      const float ratio = static_cast<float>(w) / static_cast<float>(h);
      f.is_panorama = ratio >= 2.2f || ratio <= 0.45f;
    }
  }
  const std::string lower = ascii_lower(std::string(filename));
  f.is_screenshot = lower.starts_with("screenshot") || lower.starts_with("screen_shot") ||
                    lower.starts_with("screen shot") || lower.find("screencapture") != std::string::npos ||
                    (!exif.camera_make && !exif.camera_model);
  const std::string lens = ascii_lower(e_or_empty(exif.lens));
  const std::string model = ascii_lower(e_or_empty(exif.camera_model));
  f.is_selfie = lens.find("front") != std::string::npos || lens.find("ftf") != std::string::npos ||
                model.find("front-facing") != std::string::npos;
  return f;
}

std::optional<fs::path> CompanionFinder::find(const fs::path& dir, const std::string& name) {
  const fs::path exact = dir / name;
  struct stat st {};
  if (::stat(exact.c_str(), &st) == 0) return exact;
  // The same name in another letter case (IMG_1.MOV beside IMG_1.JPG).
  std::lock_guard lock(mutex_);
  auto [it, fresh] = folders_.try_emplace(dir.native());
  if (fresh) {
    std::error_code ec;
    for (fs::directory_iterator d(dir, ec), end; !ec && d != end; d.increment(ec)) {
      const std::string real = d->path().filename().native();
      it->second.emplace(ascii_lower(real), real);
    }
  }
  auto hit = it->second.find(ascii_lower(name));
  if (hit == it->second.end()) return std::nullopt;
  return dir / hit->second;
}

void CompanionFinder::add(const fs::path& path) {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(path.parent_path().native());
  if (it == folders_.end()) return;
  const std::string real = path.filename().native();
  it->second.emplace(ascii_lower(real), real);
}

void CompanionFinder::clear() {
  std::lock_guard lock(mutex_);
  folders_.clear();
}

namespace {

struct WalkDirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using WalkDir = std::unique_ptr<DIR, WalkDirCloser>;

// A folder opened for listing; null when it cannot be.
WalkDir open_walk_folder(int at, const char* name, int extra_flags) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | extra_flags);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) ::close(fd);
  return WalkDir(d);
}

bool is_data_folder(DIR* d, const file_safety::DataFolder& data) {
  struct stat st {};
  return ::fstat(::dirfd(d), &st) == 0 &&
         data.is(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace

std::vector<fs::path> walk_media(const fs::path& folder) {
  std::vector<fs::path> out;
  const file_safety::DataFolder data;
  // The root may be a link; what it reaches is judged by the file opened.
  const int root = ::open(folder.c_str(), O_PATH | O_CLOEXEC);
  if (root < 0) return out;
  struct stat st {};
  const bool ok = ::fstat(root, &st) == 0;
  if (!ok || !S_ISDIR(st.st_mode)) {
    ::close(root);
    const auto place = ok && S_ISREG(st.st_mode) && media_kind(folder) ? data.place_of(folder)
                                                                        : file_safety::DataFolder::Place::Itself;
    if (place == file_safety::DataFolder::Place::Outside || place == file_safety::DataFolder::Place::Imports)
      out.push_back(folder);
    return out;
  }
  // The program's own folder is never walked: its thumbnails and previews
  // are not photos. A root under its `_imports` (cloud downloads) is.
  const file_safety::DataFolder::Place place = data.place_of(root);
  WalkDir top = open_walk_folder(root, ".", 0);
  ::close(root);
  if (!top || place == file_safety::DataFolder::Place::Itself || place == file_safety::DataFolder::Place::Inside)
    return out;
  // Depth first, entries in the order the file system gives them; links below
  // the folder are neither entered nor taken; unreadable folders are skipped;
  // each folder entered is compared with the data folder by device and inode.
  std::vector<std::pair<WalkDir, fs::path>> stack;
  stack.emplace_back(std::move(top), folder);
  while (!stack.empty()) {
    DIR* dir = stack.back().first.get();
    const dirent* e = ::readdir(dir);
    if (!e) {
      stack.pop_back();
      continue;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = stack.back().second / fs::path(std::string(name));
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat est {};
      if (::fstatat(::dirfd(dir), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISREG(est.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      WalkDir child = open_walk_folder(::dirfd(dir), e->d_name, O_NOFOLLOW);
      if (child && !is_data_folder(child.get(), data)) stack.emplace_back(std::move(child), std::move(path));
    } else if (type == DT_REG && media_kind(path)) {
      out.push_back(std::move(path));
    }
  }
  return out;
}

namespace {

// What a file tells about itself: everything of its record but the live-photo
// companion, which depends on the other files of the scan. Nothing when it is
// to be passed over.
std::optional<FileRecord> read_record(const fs::path& path, const file_safety::LiveDatabase& live) {
  FileRecord r;
  r.path = path;
  r.stored_path = path.native();
  const auto kind = media_kind(path);
  if (!kind) return std::nullopt;
  // The file is opened once, and what was opened is judged (the library
  // database under any name, a FIFO or a device is refused); every reader
  // below reads that descriptor, never the name again, so a name swapped
  // meanwhile reaches nothing. No descriptor of the database is ever made:
  // closing one would drop the locks SQLite holds for this process.
  std::optional<file_safety::InputFile> input;
  try {
    input.emplace(file_safety::open_input(path, "the file", file_safety::kStreamedInput, live.path()));
  } catch (const file_safety::InputIsDatabaseError&) {
    core::logger("glimmerdeck_lib::importer::scanner")
        ->warn("passed over {}: it is the library database", util::path_text(path));
    return std::nullopt;
  } catch (const AppError&) {
    return std::nullopt;
  }
  r.kind = kind->kind;
  r.is_video = kind->is_video;
  r.is_raw = kind->is_raw;
  r.size_bytes = input->size();
  // A still image the hash decodes is read once, and its bytes serve the
  // content hash, the metadata and the decode; anything else (video, RAW,
  // a file too large to hold) is read from the descriptor by each reader.
  std::optional<std::vector<std::uint8_t>> bytes;
  if (!r.is_video && hashable_extension(imaging::lower_extension(path))) {
    try {
      bytes = util::read_descriptor_at_most(input->fd(), kWholeReadLimit);
    } catch (const AppError&) {
      return std::nullopt;
    }
  }
  try {
    r.sha256 = bytes ? sha256_bytes(*bytes) : sha256_file(*input);
  } catch (const AppError&) {
    return std::nullopt;
  }
  // One parse of the metadata answers EXIF, orientation and capture date.
  const metadata::FileFacts facts =
      bytes ? metadata::read_file_facts(*input, *bytes) : metadata::read_file_facts(*input);
  r.exif = facts.exif;
  r.captured_at = facts.captured_at;
  // The perceptual hash decodes the image once; its size is the header's.
  bool sized = false;
  try {
    const HashedImage h = bytes ? perceptual_hash_with_size(path, *bytes) : perceptual_hash_with_size(*input);
    r.phash = h.phash;
    const std::string ext = imaging::lower_extension(path);
    const bool heif = imaging::heif_family_extension(ext);
    const bool turned = !heif && facts.orientation >= 5 && facts.orientation <= 8;
    r.width = turned ? h.height : h.width;
    r.height = turned ? h.width : h.height;
    sized = true;
  } catch (const AppError&) {
  } catch (const std::exception&) {
  }
  if (!sized) {
    const metadata::Dimensions d = metadata::read_dimensions(*input);
    r.width = d.width;
    r.height = d.height;
  }
  return r;
}

// Completes a record read by read_record within its scan: the companion
// lookup and the scan's count, pacing and "indexing" reports.
void finish_record(ScanContext& ctx, FileRecord& r) {
  const fs::path& path = r.path;
  if (!r.is_video) {
    const std::string stem = path.stem().string();
    if (!stem.empty() && path.has_extension()) {
      CompanionFinder& companions = ctx.kept_companions ? *ctx.kept_companions : ctx.companions;
      if (auto companion = companions.find(path.parent_path(), stem + ".mov")) {
        r.is_live_photo = true;
        r.motion_path = companion->native();
      }
    }
  }
  const std::uint64_t n = ctx.processed.fetch_add(1) + 1;
  if (n % 25 == 0) {
    ctx.hooks.throttle();
    battery_wait(ctx.hooks);
  }
  if (n % 50 == 0 && ctx.events) {
    emit_progress(*ctx.events, progress(ctx.library_id, ctx.total, n, util::path_text(path), "indexing", false));
  }
}

}  // namespace

std::optional<FileRecord> index_file(ScanContext& ctx, const fs::path& path) {
  if (!ctx.live_database) {
    const file_safety::LiveDatabase live(core::resolve_db_path());
    std::optional<FileRecord> r = read_record(path, live);
    if (r) finish_record(ctx, *r);
    return r;
  }
  std::optional<FileRecord> r = read_record(path, *ctx.live_database);
  if (r) finish_record(ctx, *r);
  return r;
}

// Records read ahead for files of a batch, on the task scheduler's workers,
// while their owner goes on with other work. Touched by one thread at a time
// apart from the reading tasks, each of which writes only its own slot.
struct FolderBatchImport::ReadAhead {
  struct Slot {
    std::optional<FileRecord> record;
    std::optional<std::string> error;  // what the read threw
  };
  tbb::task_group tasks;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots;
  // Files are read ahead before a batch names its connection: the running
  // program's database is the one to pass over.
  file_safety::LiveDatabase live{core::resolve_db_path()};

  Slot* find(const fs::path& path) {
    const auto it = slots.find(path.native());
    return it == slots.end() ? nullptr : it->second.get();
  }

  ~ReadAhead() {
    try {
      tasks.wait();
    } catch (...) {
    }
  }
};

namespace {

void log_index_failure(const fs::path& path, std::string_view what) {
  core::logger("glimmerdeck_lib::importer::scanner")->warn("indexing {} failed: {}", util::path_text(path), what);
}

// The paths of `candidates` the library does not hold yet (and the hooks do
// not leave out), in their order, read against every path of the library.
std::vector<fs::path> drop_known(const db::DbHandle& db, std::int64_t library_id,
                                 const std::vector<fs::path>& candidates, const ScanHooks& hooks) {
  std::unordered_set<std::string> known;
  {
    auto conn = db->lock();
    auto st = conn->prepare_cached("SELECT path FROM photos WHERE library_id = ?1");
    st->bind(1, library_id);
    while (st->step()) {
      try {
        if (auto p = st->opt_text(0)) known.insert(std::move(*p));
      } catch (const AppError&) {
        // A path stored as something other than text names no file we walk.
      }
    }
  }
  std::vector<fs::path> todo;
  for (const auto& c : candidates) {
    if (known.count(c.native())) continue;
    if (hooks.skip && hooks.skip(c)) continue;
    todo.push_back(c);
  }
  return todo;
}

// The same answer for a few paths, one indexed look-up each. A virtual copy
// carries the path of a real photo of its library, and a photo's path never
// changes, so the real rows (the unique index) hold every known path.
std::vector<fs::path> drop_known_each(const db::DbHandle& db, std::int64_t library_id,
                                      const std::vector<fs::path>& candidates, const ScanHooks& hooks) {
  std::vector<fs::path> todo;
  {
    auto conn = db->lock();
    auto st = conn->prepare_cached("SELECT 1 FROM photos WHERE library_id = ?1 AND path = ?2 AND is_virtual = 0");
    for (const auto& c : candidates) {
      st->reset();
      st->bind_all(library_id, c.native());
      if (st->step()) continue;
      todo.push_back(c);
    }
  }
  if (hooks.skip) std::erase_if(todo, [&](const fs::path& p) { return hooks.skip(p); });
  return todo;
}

// Indexes `todo` in parallel, writes the records in chunks and reports the
// "writing" and "done" phases; `candidate_total` is the size of the walk.
// Records read ahead (`ahead`, finished) stand in for reading their files
// again; the rest of their indexing is the same.
std::uint64_t index_and_write(core::EventSink& events, const db::DbHandle& db, std::int64_t library_id,
                              const std::vector<fs::path>& todo, std::uint64_t candidate_total,
                              const ScanHooks& hooks, CompanionFinder* companions = nullptr,
                              FolderBatchImport::ReadAhead* ahead = nullptr) {
  const file_safety::LiveDatabase live(db->lock()->path());
  ScanContext ctx;
  ctx.live_database = &live;
  ctx.kept_companions = companions;
  ctx.events = &events;
  ctx.library_id = library_id;
  ctx.total = candidate_total;
  ctx.hooks = with_defaults(hooks);
  std::vector<std::optional<FileRecord>> slots(todo.size());
  // Records read ahead only need finishing, which is quick: here, in order.
  // The other files are read in parallel.
  std::vector<std::size_t> unread;
  for (std::size_t k = 0; k < todo.size(); ++k) {
    FolderBatchImport::ReadAhead::Slot* read = ahead ? ahead->find(todo[k]) : nullptr;
    if (!read) {
      unread.push_back(k);
    } else if (read->error) {
      log_index_failure(todo[k], *read->error);
    } else if (read->record) {
      finish_record(ctx, *read->record);
      slots[k] = std::move(read->record);
    }
  }
  tbb::parallel_for(std::size_t{0}, unread.size(), [&](std::size_t u) {
    const std::size_t k = unread[u];
    try {
      slots[k] = index_file(ctx, todo[k]);
    } catch (const std::exception& e) {
      log_index_failure(todo[k], e.what());
    }
  });
  std::vector<FileRecord> records;
  records.reserve(slots.size());
  for (auto& s : slots) {
    if (s) records.push_back(std::move(*s));
  }
  slots.clear();

  std::uint64_t created = 0;
  std::size_t written = 0;
  while (written < records.size()) {
    const std::size_t end = written + std::min(kWriteChunk, records.size() - written);
    // A chunk is committed in slices of at most kMaxWriteHold, so that other
    // processes writing to the library never wait long on its lock, even on a
    // slow or busy machine. Progress is still reported per chunk.
    for (std::size_t i = written; i < end;) {
      auto conn = db->lock();
      db::Transaction tx(*conn);
      const auto started = std::chrono::steady_clock::now();
      do {
        if (write_record(*conn, library_id, records[i])) ++created;
        ++i;
      } while (i < end && std::chrono::steady_clock::now() - started < kMaxWriteHold);
      tx.commit();
      conn.unlock();
      // A moment with the lock free, for a writer waiting in another process.
      if (i < records.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    written = end;
    emit_progress(events, progress(library_id, records.size(), written, "", "writing", false));
  }
  emit_progress(events, progress(library_id, candidate_total, candidate_total, "", "done", true));
  return created;
}

}  // namespace

void refuse_database_root(const fs::path& database, const fs::path& folder) {
  file_safety::refuse_database_root(database, folder);
}

std::uint64_t scan_folder(core::EventSink& events, const db::DbHandle& db, std::int64_t library_id,
                          const fs::path& folder, const ScanHooks& hooks) {
  // A root that is the database itself (through a link) is refused outright;
  // files below a root that are links to it are passed over one by one.
  refuse_database_root(db->lock()->path(), folder);
  file_safety::refuse_data_folder_root(folder);
  emit_progress(events, progress(library_id, 0, 0, util::path_text(folder), "scanning", false));
  const std::vector<fs::path> candidates = walk_media(folder);
  return index_and_write(events, db, library_id, drop_known(db, library_id, candidates, hooks), candidates.size(),
                         hooks);
}

FolderBatchImport::FolderBatchImport(fs::path folder)
    : folder_(std::move(folder)), ahead_(std::make_unique<ReadAhead>()) {}

FolderBatchImport::~FolderBatchImport() = default;

void FolderBatchImport::read_ahead(const fs::path& file) {
  const fs::path rel = file.lexically_relative(folder_);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return;
  // The path as the batch forms it; a file read again (rewritten since)
  // gets a fresh slot, and the older read fills the one it holds.
  fs::path at = folder_ / rel;
  auto slot = std::make_shared<ReadAhead::Slot>();
  ahead_->slots[at.native()] = slot;
  ahead_->tasks.run([slot, at = std::move(at), ahead = ahead_.get()] {
    try {
      slot->record = read_record(at, ahead->live);
    } catch (const std::exception& e) {
      slot->error = e.what();
    } catch (...) {
      slot->error = "unknown error";
    }
  });
}

std::uint64_t FolderBatchImport::index_batch(core::EventSink& events, const db::DbHandle& db,
                                             std::int64_t library_id, const std::vector<fs::path>& todo,
                                             const ScanHooks& hooks) {
  ahead_->tasks.wait();
  struct Spent {  // read-ahead records serve one batch, whatever its outcome
    ReadAhead& ahead;
    ~Spent() { ahead.slots.clear(); }
  } spent{*ahead_};
  return index_and_write(events, db, library_id, todo, media_.size(), hooks, &companions_, ahead_.get());
}

std::uint64_t FolderBatchImport::import(core::EventSink& events, const db::DbHandle& db, std::int64_t library_id,
                                        const std::vector<fs::path>& added, const ScanHooks& hooks) {
  emit_progress(events, progress(library_id, 0, 0, util::path_text(folder_), "scanning", false));
  if (!walked_) {
    // The first batch is a whole scan; it learns what the folder holds.
    const std::vector<fs::path> candidates = walk_media(folder_);
    media_.clear();
    for (const auto& c : candidates) media_.insert(c.native());
    std::vector<fs::path> todo = drop_known(db, library_id, candidates, hooks);
    companions_.clear();
    walked_ = true;
    try {
      return index_batch(events, db, library_id, todo, hooks);
    } catch (...) {
      walked_ = false;  // the next batch scans the whole folder again
      throw;
    }
  }
  // A later batch: the files handed in that the walk would keep (regular
  // media files below the folder, not reached through a link), each once.
  std::vector<fs::path> candidates;
  std::unordered_set<std::string> seen;
  for (const auto& f : added) {
    const fs::path rel = f.lexically_relative(folder_);
    // A later file's companion may be among these (or this one's among the
    // earlier ones): the kept listings learn every file handed in.
    if (!rel.empty() && rel != "." && *rel.begin() != "..") companions_.add(folder_ / rel);
    if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
    // Every step below the folder must be a real entry, as the walk takes
    // them: folders, and at the end a regular file. The path is formed as
    // the walk forms it, the folder joined with the names.
    bool walkable = true;
    fs::path at = folder_;
    const auto last = std::prev(rel.end());
    for (auto part = rel.begin(); walkable && part != rel.end(); ++part) {
      at /= *part;
      std::error_code ec;
      const auto st = fs::symlink_status(at, ec);
      walkable = !ec && (part == last ? fs::is_regular_file(st) : fs::is_directory(st));
    }
    if (!walkable || !media_kind(at) || !seen.insert(at.native()).second) continue;
    media_.insert(at.native());
    candidates.push_back(std::move(at));
  }
  try {
    return index_batch(events, db, library_id, drop_known_each(db, library_id, candidates, hooks), hooks);
  } catch (...) {
    walked_ = false;
    throw;
  }
}

}  // namespace glimmerdeck::import
