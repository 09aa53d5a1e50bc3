// Duplicate groups on migrated libraries: crafted perceptual hashes with
// chosen bit distances, exact groups, and a randomized comparison with a
// literal pair-by-pair implementation.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include "duplicates/duplicates.h"
#include "import/hashing.h"
#include "support/library_db.h"
#include "util/base64.h"

namespace glimmerdeck::duplicates {
namespace {

using testkit::LibraryDb;
using testkit::LibraryPhoto;

// Byte i is seed * 37 + i * 101, cut to eight bits; seed 1 starts 37, 138, 239, 84. The seeds used
// in these tests give hashes that differ in every byte, so two of them share no 32-bit band.
PerceptualHash base_hash(std::uint8_t seed) {
  PerceptualHash h;
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(seed * 37 + i * 101);
  return h;
}
// Bits count from the most significant bit of byte 0: bit 0 is 0x80 of byte 0 and bit 40 is 0x80
// of byte 5. Flipping the same bit twice restores it.
PerceptualHash flip(PerceptualHash h, std::initializer_list<int> bits) {
  for (int b : bits) h[static_cast<std::size_t>(b / 8)] ^= static_cast<std::uint8_t>(0x80 >> (b % 8));
  return h;
}
// The base64 form in which the tests store a hash in the phash column.
std::string text(const PerceptualHash& h) { return util::base64_encode(h.data(), h.size()); }

// The ids keep the group's own order, so comparing them checks the order of the photos too.
std::vector<std::int64_t> member_ids(const DuplicateGroup& g) {
  std::vector<std::int64_t> out;
  for (const auto& p : g.photos) out.push_back(p.id);
  return out;
}

TEST(PerceptualHashText, DecodesOnlyStrictThirtyTwoBytes) {
  const std::string good = text(base_hash(1));
  // 32 bytes are ten groups of three plus two left over, which gives 40 + 4 characters, the last
  // one a pad.
  ASSERT_EQ(good.size(), 44u);
  ASSERT_EQ(good.back(), '=');
  // In base64 31, 32 and 33 bytes all take 44 characters, so length alone cannot tell them apart;
  // the number of pads does.
  std::vector<std::uint8_t> b31(31, 0xAB), b33(33, 0xCD);
  std::string leftover = good;
  // The character before the pad carries four data bits and two spare bits that must be zero. The
  // last byte here is 0x60, whose low four bits give 'A'; 'B' sets a spare bit while the data bits
  // stay the same.
  leftover[42] = good[42] == 'A' ? 'B' : static_cast<char>(good[42] | 1);  // sets a low bit the pad discards
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {good, true},
      {good.substr(0, 43), false},                               // pad left out
      {good.substr(0, 43) + "==", false},                        // one pad too many
      {util::base64_encode(b31.data(), b31.size()), false},    // 31 bytes
      {util::base64_encode(b33.data(), b33.size()), false},    // 33 bytes, also 44 characters
      {leftover, false},
      {good.substr(0, 10) + "-" + good.substr(11), false},       // URL-safe alphabet
      {good.substr(0, 10) + "=" + good.substr(11), false},       // pad in the middle
      {" " + good.substr(1), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_phash(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(*decode_phash(good), base_hash(1));
}

// Each test starts with its own library. c refers to a connection owned by lib, so lib has to be
// declared first.
class Duplicates : public ::testing::Test {
 protected:
  LibraryDb lib;
  db::Connection& c = lib.conn();
  std::int64_t photo(const PerceptualHash& h, std::int64_t size = 100) {
    return lib.add_photo({.size_bytes = size, .phash = text(h)});
  }
};

TEST_F(Duplicates, EmptyOrUnmatchedLibraryHasNoGroups) {
  EXPECT_TRUE(find_duplicates(c, 8).empty());
  // A hash that does not decode is passed over without an error, and so is the next photo, which
  // has none.
  lib.add_photo({.sha256 = "a", .phash = "not base64"});
  lib.add_photo({.sha256 = "b"});
  photo(base_hash(1));
  photo(base_hash(2));
  EXPECT_TRUE(find_duplicates(c, 8).empty());
}

TEST_F(Duplicates, ExactGroupsComeFirstAndLeaveTheSimilarPass) {
  const std::string h = text(base_hash(1));
  std::int64_t a = lib.add_photo({.size_bytes = 1000, .sha256 = "s1", .phash = h});
  std::int64_t b = lib.add_photo({.size_bytes = 1000, .sha256 = "s1", .phash = h});
  std::int64_t d = lib.add_photo({.size_bytes = 1000, .sha256 = "s1", .phash = h});
  lib.add_photo({.size_bytes = 1000, .sha256 = "s2"});
  lib.add_photo({.size_bytes = 1000, .sha256 = "s2", .deleted = true});     // a trashed twin makes no group
  lib.add_photo({.size_bytes = 1000, .sha256 = "s2", .is_virtual = true});  // nor does a virtual copy
  std::int64_t lone = photo(base_hash(1));  // equal perceptual hash, but its twins are exact copies
  auto groups = find_duplicates(c, 8);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].kind, "exact");
  EXPECT_EQ(groups[0].hash, "s1");
  EXPECT_EQ(member_ids(groups[0]), (std::vector<std::int64_t>{a, b, d}));
  // Wasted bytes are the total less the largest copy: 3000 - 1000 = 2000.
  EXPECT_EQ(groups[0].wasted_bytes, 2000);
  (void)lone;

  // Ties keep exact groups before similar ones.
  std::int64_t x = photo(base_hash(9), 1000), y = photo(base_hash(9), 2000);
  std::int64_t e1 = lib.add_photo({.size_bytes = 1000, .sha256 = "s3"});
  std::int64_t e2 = lib.add_photo({.size_bytes = 5000, .sha256 = "s3"});
  // The threshold 0 still joins equal hashes. The s3 pair wastes 6000 - 5000 and the similar pair
  // 3000 - 2000, so both stand at 1000 and the tie decides their order, behind the 2000 of s1.
  groups = find_duplicates(c, 0);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].hash, "s1");
  EXPECT_EQ(member_ids(groups[1]), (std::vector<std::int64_t>{e1, e2}));
  EXPECT_EQ(groups[2].kind, "similar");
  EXPECT_EQ(groups[2].hash, "p-" + std::to_string(x));
  EXPECT_EQ(member_ids(groups[2]), (std::vector<std::int64_t>{x, y}));
  EXPECT_EQ(groups[2].wasted_bytes, 1000);
}

TEST_F(Duplicates, DistancesAndBands) {
  const PerceptualHash base = base_hash(3);
  // Two photos join directly only if they share at least one whole band and their distance is
  // within the threshold. The bits 0, 40, 80, 120, 160, 200 and 240 fall in bands 0, 1, 2, 3, 5, 6
  // and 7, so band 4 stays equal; 250 and 255 lie in band 7 again.
  struct Case {
    PerceptualHash other;
    std::uint32_t similarity;
    bool joined;
  };
  // Bit 32*m + k lies in band m.
  const std::vector<Case> cases = {
      {base, 0, true},
      {flip(base, {0}), 0, false},
      {flip(base, {0, 1, 2}), 3, true},  // a distance equal to the threshold joins
      {flip(base, {0, 1, 2}), 2, false},
      {flip(base, {0, 40, 80, 120, 160, 200, 240}), 7, true},  // seven bands differ, one is shared
      {flip(base, {0, 40, 80, 120, 160, 200, 240, 250}), 8, true},
      {flip(base, {0, 40, 80, 120, 160, 200, 240, 255}), 20, true},
      // One bit in every band: no band value is shared, so the pair is never compared.
      {flip(base, {0, 32, 64, 96, 128, 160, 192, 224}), 8, false},
      {flip(base, {0, 32, 64, 96, 128, 160, 192, 224}), 4294967295u, false},
  };
  for (const auto& cs : cases) {
    // The table is emptied for each case, so a and b are the only photos compared.
    c.execute("DELETE FROM photos");
    std::int64_t a = photo(base), b = photo(cs.other);
    auto groups = find_duplicates(c, cs.similarity);
    ASSERT_EQ(groups.size(), cs.joined ? 1u : 0u) << cs.similarity;
    if (cs.joined) {
      EXPECT_EQ(groups[0].hash, "p-" + std::to_string(a));
      EXPECT_EQ(member_ids(groups[0]), (std::vector<std::int64_t>{a, b}));
    }
  }

  // The same one-bit-per-band pair is joined through a third hash near both.
  c.execute("DELETE FROM photos");
  std::int64_t a = photo(base, 100);
  std::int64_t b = photo(flip(base, {0, 32, 64, 96, 128, 160, 192, 224}), 300);
  // m is 4 bits from a, sharing bands 4 to 7, and 4 bits from b, sharing bands 0 to 3. Both links
  // meet the threshold, although a and b are 8 bits apart and share no band.
  std::int64_t m = photo(flip(base, {0, 32, 64, 96}), 200);
  auto groups = find_duplicates(c, 4);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(member_ids(groups[0]), (std::vector<std::int64_t>{a, b, m}));
  // The sizes are 100, 300 and 200, so 600 - 300 = 300.
  EXPECT_EQ(groups[0].wasted_bytes, 300);
}

// All 3000 photos fall under the same value in every band, which makes 3000 * 2999 / 2 = 4498500
// pairs. This is the heaviest case for a search by bands.
TEST_F(Duplicates, ManyPhotosWithOneHashFormOneGroup) {
  db::Transaction tx(c);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3000; ++i) ids.push_back(photo(base_hash(5), 10));
  tx.commit();
  auto groups = find_duplicates(c, 8);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].hash, "p-" + std::to_string(ids[0]));
  EXPECT_EQ(member_ids(groups[0]), ids);
  EXPECT_EQ(groups[0].wasted_bytes, 10 * 2999);
}

// The pair-by-pair algorithm as first written down: band tables in hash
// maps, a set of compared pairs, union-find with recursive compression.
std::vector<DuplicateGroup> literal_find_duplicates(db::Connection& conn, std::uint32_t s) {
  std::vector<DuplicateGroup> groups;
  // Photos in an exact group are kept here so that the similar pass skips them, even when another
  // photo has the same perceptual hash.
  std::set<std::int64_t> excluded;
  std::vector<std::string> hashes;
  {
    auto st = conn.prepare(
        "SELECT sha256 FROM photos WHERE sha256 IS NOT NULL AND deleted_at IS NULL AND is_virtual = 0 GROUP BY "
        "sha256 HAVING COUNT(*) > 1");
    while (st.step()) hashes.push_back(st.get_text(0));
  }
  // The largest copy counts as the one that is kept. The list must not be empty, as ps[0] is read
  // first.
  auto wasted = [](const std::vector<queries::Photo>& ps) {
    std::int64_t total = 0, largest = ps[0].size_bytes;
    for (const auto& p : ps) total += p.size_bytes, largest = std::max(largest, p.size_bytes);
    return total - largest;
  };
  for (const auto& h : hashes) {
    auto st = conn.prepare("SELECT * FROM photos WHERE sha256 = ?1 AND deleted_at IS NULL AND is_virtual = 0");
    st.bind(1, h);
    std::vector<queries::Photo> ps;
    while (st.step()) ps.push_back(queries::map_photo_row(st));
    if (ps.size() < 2) continue;
    for (const auto& p : ps) excluded.insert(p.id);
    groups.push_back({"exact", h, ps, wasted(ps)});
  }
  struct Cand {
    queries::Photo photo;
    PerceptualHash bytes;
    std::uint32_t bands[8];
  };
  std::vector<Cand> cands;
  {
    auto st = conn.prepare("SELECT * FROM photos WHERE phash IS NOT NULL AND deleted_at IS NULL AND is_virtual = 0");
    while (st.step()) {
      auto p = queries::map_photo_row(st);
      if (excluded.count(p.id)) continue;
      auto bytes = decode_phash(*p.phash);
      if (!bytes) continue;
      Cand cd{p, *bytes, {}};
      // Band m is bytes 4m to 4m + 3 read as one number, the first byte highest, so bit 32 * m of
      // flip() is the top bit of band m.
      for (int m = 0; m < 8; ++m)
        cd.bands[m] = (std::uint32_t{cd.bytes[4 * m]} << 24) | (std::uint32_t{cd.bytes[4 * m + 1]} << 16) |
                      (std::uint32_t{cd.bytes[4 * m + 2]} << 8) | cd.bytes[4 * m + 3];
      cands.push_back(cd);
    }
  }
  if (cands.size() >= 2) {
    // Each table maps a band value to the candidates that have it. Indexes are added in rising
    // order, so a list is sorted and a pair taken from it has the lower index first.
    std::vector<std::unordered_map<std::uint32_t, std::vector<std::size_t>>> tables(8);
    for (std::size_t i = 0; i < cands.size(); ++i)
      for (int m = 0; m < 8; ++m) tables[m][cands[i].bands[m]].push_back(i);
    // A pair that shares several bands turns up once for each of them. Because the lower index
    // comes first, one entry is enough to recognise it, whether or not it was within the
    // threshold.
    std::set<std::pair<std::size_t, std::size_t>> compared;
    std::vector<std::size_t> parent(cands.size());
    std::vector<std::uint8_t> rank(cands.size(), 0);
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    // Each lookup points the nodes it passed straight at the root. std::function gives the lambda
    // a name by which it can call itself.
    std::function<std::size_t(std::size_t)> root = [&](std::size_t x) {
      if (parent[x] == x) return x;
      return parent[x] = root(parent[x]);
    };
    for (int m = 0; m < 8; ++m) {
      for (auto& [value, list] : tables[m]) {
        for (std::size_t p = 0; p < list.size(); ++p) {
          for (std::size_t q = p + 1; q < list.size(); ++q) {
            std::size_t a = list[p], b = list[q];
            if (!compared.insert({a, b}).second) continue;
            int d = 0;
            for (int k = 0; k < 32; ++k) d += std::popcount(static_cast<unsigned>(cands[a].bytes[k] ^ cands[b].bytes[k]));
            // The comparison is unsigned, so a threshold of 4294967295 lets every distance from 0
            // to 256 through.
            if (static_cast<std::uint32_t>(d) > s) continue;
            std::size_t ra = root(a), rb = root(b);
            if (ra == rb) continue;
            // The root of lower rank goes under the other; on equal ranks ra stays root and its
            // rank grows. Two single photos therefore get the earlier one as root, while the root
            // of a larger group depends on the order in which its pairs are met.
            if (rank[ra] < rank[rb]) parent[ra] = rb;
            else if (rank[rb] < rank[ra]) parent[rb] = ra;
            else parent[rb] = ra, ++rank[ra];
          }
        }
      }
    }
    // Indexes are visited in rising order, so the members of a group keep the order in which the
    // candidates were read.
    std::unordered_map<std::size_t, std::vector<std::size_t>> roots;
    for (std::size_t i = 0; i < cands.size(); ++i) roots[root(i)].push_back(i);
    for (auto& [r, members] : roots) {
      if (members.size() < 2) continue;
      std::vector<queries::Photo> ps;
      for (auto i : members) ps.push_back(cands[i].photo);
      groups.push_back({"similar", "p-" + std::to_string(cands[r].photo.id), ps, wasted(ps)});
    }
  }
  // Exact groups were added first, and a stable sort leaves them ahead of similar ones with equal
  // wasted bytes.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const DuplicateGroup& a, const DuplicateGroup& b) { return a.wasted_bytes > b.wasted_bytes; });
  return groups;
}

TEST_F(Duplicates, MatchesTheLiteralAlgorithmOnRandomLibraries) {
  // The fixed seed repeats the same sequence of random numbers in each run, so a failing round can
  // be met again.
  std::mt19937_64 rng(20261217);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 25; ++round) {
    c.execute("DELETE FROM photos");
    {
      db::Transaction tx(c);
      std::vector<PerceptualHash> bases;
      for (int b = 0; b < uniform(1, 6); ++b) {
        PerceptualHash h;
        for (auto& byte : h) byte = static_cast<std::uint8_t>(rng());
        bases.push_back(h);
      }
      const int photos = uniform(2, 160);
      for (int i = 0; i < photos; ++i) {
        LibraryPhoto p;
        p.size_bytes = uniform(1, 5) * 100;
        // The index is valid because there is at least one base: the bound of the loop above is
        // never below 1.
        PerceptualHash h = bases[static_cast<std::size_t>(uniform(0, static_cast<int>(bases.size()) - 1))];
        // About a quarter of the photos keep their base hash. The others have up to 14 flips, so
        // two from one base differ by at most 28 bits, on both sides of the thresholds tried
        // below.
        const int flips = uniform(0, 3) == 0 ? 0 : uniform(1, 14);
        for (int f = 0; f < flips; ++f) h = flip(h, {uniform(0, 255)});
        switch (uniform(0, 15)) {
          case 0: p.phash = "broken"; break;
          case 1: break;  // no perceptual hash yet
          default: p.phash = text(h);
        }
        // About one photo in ten takes one of five checksums, few enough that exact groups form
        // and remove candidates from the similar pass.
        if (uniform(0, 9) == 0) p.sha256 = "sha-" + std::to_string(uniform(0, 4));
        p.deleted = uniform(0, 19) == 0;
        p.is_virtual = uniform(0, 19) == 0;
        lib.add_photo(p);
      }
      tx.commit();
    }
    for (std::uint32_t s : {0u, 3u, 8u, static_cast<std::uint32_t>(uniform(0, 20))}) {
      auto mine = find_duplicates(c, s);
      auto literal = literal_find_duplicates(c, s);
      ASSERT_EQ(mine.size(), literal.size()) << "round " << round << " s " << s;
      for (std::size_t k = 1; k < mine.size(); ++k) ASSERT_GE(mine[k - 1].wasted_bytes, mine[k].wasted_bytes);
      // Exact groups come out in the same places; similar groups may trade
      // places with others of equal wasted bytes, so they are matched by
      // their members. A pair's name is its first member; a larger group's
      // root is left open.
      std::map<std::vector<std::int64_t>, const DuplicateGroup*> by_members;
      // A photo belongs to at most one group, so a list of members identifies its group.
      for (const auto& g : literal) by_members[member_ids(g)] = &g;
      for (std::size_t k = 0; k < mine.size(); ++k) {
        const DuplicateGroup& g = mine[k];
        if (g.kind == "exact") {
          EXPECT_EQ(literal[k].kind, "exact");
          EXPECT_EQ(literal[k].hash, g.hash);
          EXPECT_EQ(member_ids(literal[k]), member_ids(g));
          continue;
        }
        auto it = by_members.find(member_ids(g));
        ASSERT_NE(it, by_members.end()) << "round " << round << " s " << s << " group " << g.hash;
        EXPECT_EQ(it->second->kind, "similar");
        EXPECT_EQ(it->second->wasted_bytes, g.wasted_bytes);
        if (g.photos.size() == 2) {
          EXPECT_EQ(it->second->hash, g.hash);
        }
        // Both lists are sorted by wasted bytes, so the values must agree at each position even
        // where tied groups have traded places.
        EXPECT_EQ(literal[k].wasted_bytes, g.wasted_bytes);
        EXPECT_EQ(it->second->photos, g.photos);
      }
    }
    // Results repeat.
    auto again = find_duplicates(c, 8), first = find_duplicates(c, 8);
    ASSERT_EQ(again.size(), first.size());
    // Equal names mean that the root chosen for a larger group repeats too, which the comparison
    // above does not check.
    for (std::size_t k = 0; k < again.size(); ++k) EXPECT_EQ(again[k].hash, first[k].hash);
  }
}

TEST_F(Duplicates, JsonKeysInOrder) {
  std::int64_t a = photo(base_hash(1)), b = photo(base_hash(1));
  Json j = duplicate_groups_json(find_duplicates(c, 8));
  ASSERT_EQ(j.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = j[0].begin(); it != j[0].end(); ++it) keys.push_back(it.key());
  // The keys are not in alphabetical order, so this also depends on Json keeping them in the order
  // of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "hash", "photos", "wasted_bytes"}));
  EXPECT_EQ(j[0]["photos"][0]["id"], a);
  EXPECT_EQ(j[0]["photos"][1]["id"], b);
  EXPECT_EQ(j[0]["wasted_bytes"], 100);
}

}  // namespace
}  // namespace glimmerdeck::duplicates
