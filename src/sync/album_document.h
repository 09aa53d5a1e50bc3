#pragma once
// Shared-album documents: a set of changes, each written by one device
// (actor) with its own counter and an opaque payload. Copies converge by set
// union, which is commutative and idempotent. The saved form is canonical:
//
//   "GDAD"  version (1 byte, 1)  change count (u32 LE)
//   per change, in strictly increasing (actor, counter, payload) order:
//     actor length (u16 LE, 1..1024)  actor bytes
//     counter (u64 LE)
//     payload length (u32 LE)  payload bytes
//
// so equal content always saves to equal bytes, and load accepts exactly the
// byte strings save produces.
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace glimmerdeck::sync {

struct AlbumChange {
  std::string actor;
  std::uint64_t counter = 0;
  std::string payload;
  friend auto operator<=>(const AlbumChange&, const AlbumChange&) = default;
  friend bool operator==(const AlbumChange&, const AlbumChange&) = default;
};

struct AlbumDocument {
  std::set<AlbumChange> changes;
};

inline constexpr std::uint8_t kAlbumDocumentVersion = 1;
inline constexpr std::size_t kMaxActorLength = 1024;

// Parses and validates a saved document: magic, version, lengths within the
// input, non-empty actors, strictly increasing changes (no duplicates), no
// trailing bytes. Throws AppError Other "album document: …".
AlbumDocument load_album_document(std::string_view bytes);
// The canonical bytes. Throws AppError Other for an empty or over-long actor.
std::string save_album_document(const AlbumDocument& doc);
// Adds every change of `from` to `into`.
void merge_album_documents(AlbumDocument& into, const AlbumDocument& from);

// The bytes to store after a peer posts `posted` for an album whose stored
// bytes are `stored` (none when there is no row). nullopt: refuse and write
// nothing, because the posted bytes do not load. A stored document that does
// not load is replaced by the posted one; one that loads keeps all its
// changes and gains the posted ones.
std::optional<std::string> merge_album_document(const std::optional<std::string>& stored, std::string_view posted);

}  // namespace glimmerdeck::sync
