/*
 * Converts album documents between bytes and an ordered set of changes, and merges two copies by
 * set union. Loading goes through a bounds-checked cursor that throws on the first defect; saving
 * walks the set, whose order is also the order of the bytes. merge_album_document ties these
 * together: load the posted bytes, load the stored ones, unite, save.
 */
#include "sync/album_document.h"

#include "core/error.h"

namespace glimmerdeck::sync {

namespace {

constexpr std::string_view kMagic = "GDAD";
// Smallest encoded change: a one-byte actor, its length, counter and payload length.
constexpr std::size_t kMinChangeSize = 2 + 1 + 8 + 4;

[[noreturn]] void bad(std::string_view why) { throw AppError::other("album document: " + std::string(why)); }

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  std::size_t left() const { return in_.size() - pos_; }
  std::uint64_t uint(int bytes) {
    if (left() < static_cast<std::size_t>(bytes)) bad("truncated");
    std::uint64_t v = 0;
    // Little-endian: bytes 34 12 (hex) give 0x1234. The step through unsigned char keeps a byte
    // above 0x7f from sign-extending over the higher ones.
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[pos_ + i])) << (8 * i);
    pos_ += static_cast<std::size_t>(bytes);
    return v;
  }
  std::string_view take(std::uint64_t n) {
    // n is compared with what is left rather than added to pos_, so a huge length cannot wrap
    // around.
    if (n > left()) bad("length past the end");
    std::string_view out = in_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

void put_uint(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

AlbumDocument load_album_document(std::string_view bytes) {
  Reader r(bytes);
  if (r.take(kMagic.size()) != kMagic) bad("not a shared-album document");
  if (r.uint(1) != kAlbumDocumentVersion) bad("unsupported version");
  const std::uint64_t count = r.uint(4);
  // A change takes at least 15 bytes, so with 40 left a count of 3 is refused before the loop
  // starts.
  if (count > r.left() / kMinChangeSize) bad("length past the end");
  AlbumDocument doc;
  const AlbumChange* previous = nullptr;
  for (std::uint64_t i = 0; i < count; ++i) {
    AlbumChange c;
    const std::uint64_t actor_len = r.uint(2);
    if (actor_len == 0 || actor_len > kMaxActorLength) bad("bad actor length");
    c.actor = std::string(r.take(actor_len));
    c.counter = r.uint(8);
    c.payload = std::string(r.take(r.uint(4)));
    // Strict order rules out duplicates anywhere, not just between neighbours; accepting another
    // order would give one set two byte forms.
    if (previous && !(*previous < c)) bad(*previous == c ? "duplicate change" : "changes out of order");
    // The end hint fits because the order was just checked, and set nodes stay put, so the pointer
    // survives later inserts.
    previous = &*doc.changes.insert(doc.changes.end(), std::move(c));
  }
  if (r.left() != 0) bad("trailing bytes");
  return doc;
}

std::string save_album_document(const AlbumDocument& doc) {
  if (doc.changes.size() > 0xffffffffu) bad("too many changes");
  std::string out(kMagic);
  put_uint(out, kAlbumDocumentVersion, 1);
  put_uint(out, doc.changes.size(), 4);
  for (const auto& c : doc.changes) {
    if (c.actor.empty() || c.actor.size() > kMaxActorLength) bad("bad actor length");
    if (c.payload.size() > 0xffffffffu) bad("payload too large");
    put_uint(out, c.actor.size(), 2);
    out += c.actor;
    put_uint(out, c.counter, 8);
    put_uint(out, c.payload.size(), 4);
    out += c.payload;
  }
  return out;
}

void merge_album_documents(AlbumDocument& into, const AlbumDocument& from) {
  into.changes.insert(from.changes.begin(), from.changes.end());
}

std::optional<std::string> merge_album_document(const std::optional<std::string>& stored, std::string_view posted) {
  AlbumDocument incoming;
  try {
    incoming = load_album_document(posted);
  } catch (const AppError&) {
    return std::nullopt;  // garbage never replaces anything
  }
  // Posted bytes that load are already in canonical form, so they can be stored as they are.
  if (!stored) return std::string(posted);
  AlbumDocument current;
  try {
    current = load_album_document(*stored);
  } catch (const AppError&) {
    // What is stored is unreadable; the loading copy takes its place.
    return std::string(posted);
  }
  merge_album_documents(current, incoming);
  return save_album_document(current);
}

}  // namespace glimmerdeck::sync
