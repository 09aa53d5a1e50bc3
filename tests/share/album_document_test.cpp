// Shared-album documents: canonical saving, strict loading, set-union merges
// and what the merge route stores.
#include <gtest/gtest.h>

#include "core/error.h"
#include "sync/album_document.h"

namespace glimmerdeck::sync {
namespace {

// Exercises the album document codec and its merges, mostly by comparing saved bytes, which works
// because equal content saves to equal bytes. doc builds a document through set insertion, so the
// order of its list does not matter, while raw_doc writes the byte layout by hand and can
// therefore express documents that saving would not produce. The tests go from saving and loading
// to merging parsed documents, then to refusing malformed bytes, and last to the route function
// that works on stored and posted bytes.
AlbumDocument doc(std::initializer_list<AlbumChange> changes) {
  AlbumDocument d;
  d.changes.insert(changes.begin(), changes.end());
  return d;
}

// Low byte first: le(1, 4) gives 01 00 00 00. Bytes above the requested width are dropped
// silently, and the 64-bit parameter keeps the shift in range for widths up to 8.
std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// Encodes changes in the given order, valid or not.
std::string raw_doc(const std::vector<AlbumChange>& changes, std::uint32_t count_override = 0xffffffff) {
  // Magic, one-byte version and four-byte count make a 9-byte header. 0xffffffff means "use the
  // real count", so it cannot be written as an override; the huge count case uses 0xfffffffe
  // instead.
  std::string out = "GDAD" + le(1, 1) + le(count_override == 0xffffffff ? changes.size() : count_override, 4);
  // A change such as {"a", 1, "x"} takes 2 + 1 + 8 + 4 + 1 = 16 bytes.
  for (const auto& c : changes) out += le(c.actor.size(), 2) + c.actor + le(c.counter, 8) + le(c.payload.size(), 4) + c.payload;
  return out;
}

TEST(AlbumDocument, SaveIsCanonicalAndLoadRoundTrips) {
  // The explicit length 6 keeps the zero byte, which would otherwise end the string after "add:".
  AlbumDocument a = doc({{"dev-b", 2, "rename:Trip"}, {"dev-a", 1, std::string("add:\x00\xff", 6)}, {"dev-a", 3, ""}});
  std::string bytes = save_album_document(a);
  EXPECT_EQ(bytes.substr(0, 5), std::string("GDAD\x01", 5));
  EXPECT_EQ(load_album_document(bytes).changes, a.changes);
  // The same content built in another order saves to the same bytes.
  AlbumDocument b;
  for (auto it = a.changes.rbegin(); it != a.changes.rend(); ++it) b.changes.insert(*it);
  EXPECT_EQ(save_album_document(b), bytes);
  EXPECT_EQ(save_album_document(AlbumDocument{}), std::string("GDAD\x01\x00\x00\x00\x00", 9));
  EXPECT_TRUE(load_album_document(save_album_document(AlbumDocument{})).changes.empty());
}

TEST(AlbumDocument, MergeIsUnionCommutativeAndIdempotent) {
  AlbumDocument x = doc({{"a", 1, "p"}, {"a", 2, "q"}});
  AlbumDocument y = doc({{"a", 2, "q"}, {"b", 1, "r"}});
  // Merging changes its first argument in place, so copies are merged and x and y stay intact for
  // the opposite order.
  AlbumDocument xy = x, yx = y, xx = x;
  merge_album_documents(xy, y);
  merge_album_documents(yx, x);
  merge_album_documents(xx, x);
  // Two changes on each side with {"a", 2, "q"} in common: 2 + 2 - 1 = 3.
  EXPECT_EQ(xy.changes.size(), 3u);
  EXPECT_EQ(save_album_document(xy), save_album_document(yx));
  EXPECT_EQ(save_album_document(xx), save_album_document(x));
  // Same actor and counter with different payloads: both kept, so the order of merging never picks a winner.
  AlbumDocument c1 = doc({{"a", 5, "one"}}), c2 = doc({{"a", 5, "two"}});
  AlbumDocument m1 = c1, m2 = c2;
  merge_album_documents(m1, c2);
  merge_album_documents(m2, c1);
  EXPECT_EQ(save_album_document(m1), save_album_document(m2));
}

TEST(AlbumDocument, LoadRefusesEverythingSaveDoesNotProduce) {
  const std::string good = raw_doc({{"a", 1, "x"}, {"b", 1, "y"}});
  // Shows that the hand-written layout loads, so the refusals below come from the damage in each
  // case.
  ASSERT_NO_THROW(load_album_document(good));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // substr(4) cuts off the magic and substr(5) the version too, so those cases differ from a good
  // document in one field. The last three cases need each change to sort strictly after the one
  // before it.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"magic only", "GDAD"},
      {"wrong magic", "XDAD" + good.substr(4)},
      {"unknown version", "GDAD" + le(2, 1) + good.substr(5)},
      {"trailing byte", good + "!"},
      {"truncated", good.substr(0, good.size() - 1)},
      {"count past the end", raw_doc({{"a", 1, "x"}}, 2)},
      {"huge count", raw_doc({}, 0xfffffffe)},
      {"payload length past the end", "GDAD" + le(1, 1) + le(1, 4) + le(1, 2) + "a" + le(1, 8) + le(0xffffffff, 4) + "x"},
      {"actor length past the end", "GDAD" + le(1, 1) + le(1, 4) + le(60000, 2) + "a" + le(1, 8) + le(0, 4)},
      {"empty actor", raw_doc({{"", 1, "x"}})},
      {"over-long actor", raw_doc({{std::string(1025, 'a'), 1, "x"}})},
      {"duplicate change", raw_doc({{"a", 1, "x"}, {"a", 1, "x"}})},
      {"out of order", raw_doc({{"b", 1, "x"}, {"a", 1, "x"}})},
      {"counter out of order", raw_doc({{"a", 2, "x"}, {"a", 1, "x"}})},
  };
  for (const auto& c : cases) {
    try {
      load_album_document(c.bytes);
      ADD_FAILURE() << c.name << " loaded";
    } catch (const AppError& e) {
      // rfind with position 0 can match only at the start, so this is a prefix test. An exception
      // of another type is not caught here and fails the test.
      EXPECT_EQ(e.printed().rfind("Other: album document: ", 0), 0u) << c.name << ": " << e.printed();
    }
  }
}

TEST(AlbumDocument, MergeRouteKeepsWhatLoads) {
  const std::string mine = save_album_document(doc({{"me", 1, "add:1"}}));
  const std::string theirs = save_album_document(doc({{"peer", 1, "add:2"}}));
  const std::string garbage = "not a document";
  const std::string both = save_album_document(doc({{"me", 1, "add:1"}, {"peer", 1, "add:2"}}));
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::string posted;
    // An empty optional is the refusal: there is nothing to store.
    std::optional<std::string> stores;
  };
  const std::vector<Case> cases = {
      {"new album takes the posted bytes", std::nullopt, theirs, theirs},
      {"garbage without a stored row is refused", std::nullopt, garbage, std::nullopt},
      {"garbage never replaces a loading document", mine, garbage, std::nullopt},
      {"a loading document replaces stored garbage", garbage, theirs, theirs},
      {"garbage over garbage is refused", garbage, garbage, std::nullopt},
      {"both load: union", mine, theirs, both},
      {"posting the same document again changes nothing", both, theirs, both},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_album_document(c.stored, c.posted), c.stores) << c.name;
}

}  // namespace
}  // namespace glimmerdeck::sync
