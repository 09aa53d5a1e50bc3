#pragma once
// The program's own folders as the commands that take a folder to import or
// a root to keep photos under see them. The data folder (database,
// thumbnails, previews, logs) is recognised by device and inode, never by
// name, so a link or another spelling of its path counts: its files are the
// program's, never photos. Cloud downloads are the one exception: they are
// kept under `_imports` inside it and imported from there, by scans whose root
// lies there.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace glimmerdeck::file_safety {

class DataFolder {
 public:
  // `data_dir` empty: the running program's (core::resolve_data_dir()). A
  // folder that does not exist matches nothing. Reads metadata only.
  explicit DataFolder(const std::filesystem::path& data_dir = {});

  // Whether the folder of this device and inode is the data folder.
  bool is(std::uint64_t dev, std::uint64_t ino) const;

  enum class Place {
    Outside,  // not in the data folder
    Itself,   // the data folder
    Inside,   // below it, not under `_imports`
    Imports,  // `_imports` or below it (cloud downloads)
  };
  // Where the folder held open as `dirfd` (O_PATH will do) lies, judged by
  // stepping up through ".." from that descriptor: no name is looked up.
  Place place_of(int dirfd) const;
  // The same for a path (links followed; a file is judged by the folder that
  // holds it); Outside when nothing can be opened there.
  Place place_of(const std::filesystem::path& path) const;

 private:
  struct Id {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const Id&) const = default;
  };
  std::optional<Id> data_;
  std::optional<Id> imports_;
};

// Throws AppError Invalid "<root> is the program's data folder" when `root`
// is the data folder, "<root> is inside the program's data folder" when it
// lies below it (anywhere but under `_imports`). `root` is shown as given.
void refuse_data_folder_root(const std::filesystem::path& root, const DataFolder& data = DataFolder());

// Throws AppError Invalid "the folder names the library database" when
// `folder` is, through any link or as another name of the same file, the
// database at `database` or one of its companions.
void refuse_database_root(const std::filesystem::path& database, const std::filesystem::path& folder);

// A library's root: refuse_database_root, then refuse_data_folder_root (a
// scan of a root there would find nothing).
void refuse_library_root(const std::filesystem::path& database, const std::filesystem::path& root);

}  // namespace glimmerdeck::file_safety
