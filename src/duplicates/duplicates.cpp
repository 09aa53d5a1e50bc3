#include "duplicates/duplicates.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <sqlite3.h>

#include "util/base64.h"
#include "queries/file_lock.h"

namespace glimmerdeck::duplicates {

namespace {

using queries::Photo;

constexpr int kBands = 8;

// Union-find over candidate numbers: 8-bit ranks, full path compression.
class DisjointSets {
 public:
  explicit DisjointSets(std::size_t n) : parent_(n), rank_(n, 0) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = static_cast<std::uint32_t>(i);
  }
  std::uint32_t root(std::uint32_t x) {
    std::uint32_t r = x;
    while (parent_[r] != r) r = parent_[r];
    while (parent_[x] != r) {
      std::uint32_t next = parent_[x];
      parent_[x] = r;
      x = next;
    }
    return r;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    std::uint32_t ra = root(a), rb = root(b);
    if (ra == rb) return;
    if (rank_[ra] < rank_[rb]) {
      parent_[ra] = rb;
    } else if (rank_[rb] < rank_[ra]) {
      parent_[rb] = ra;
    } else {
      parent_[rb] = ra;
      ++rank_[ra];  // at most log2(n) < 256
    }
  }

 private:
  std::vector<std::uint32_t> parent_;
  std::vector<std::uint8_t> rank_;
};

struct Candidate {
  Photo photo;
  std::array<std::uint64_t, 4> words;  // the hash bytes, for the distance
  std::array<std::uint32_t, kBands> bands;
  PerceptualHash bytes;
};

// The hash words and band values of every candidate, side by side, so the
// pair loop walks small contiguous records rather than whole photo records.
struct HashViews {
  std::vector<std::array<std::uint64_t, 4>> words;
  std::vector<std::array<std::uint32_t, kBands>> bands;
};

// Compares every pair of one band list (keys hold the candidate number in
// their low half) and joins those within the threshold, skipping a pair
// that already met in an earlier band. Built twice, the hardware population
// count chosen at load time where the processor has one.
__attribute__((target_clones("popcnt", "default"))) void join_list(const HashViews& h, const std::uint64_t* keys,
                                                                    std::size_t count, int m,
                                                                    std::uint32_t threshold, DisjointSets& sets) {
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const auto a = static_cast<std::uint32_t>(keys[i]);
    const auto& wa = h.words[a];
    const auto& ba = h.bands[a];
    for (std::size_t j = i + 1; j < count; ++j) {
      const auto b = static_cast<std::uint32_t>(keys[j]);
      const auto& bb = h.bands[b];
      bool met_before = false;
      for (int k = 0; k < m; ++k) met_before |= ba[static_cast<std::size_t>(k)] == bb[static_cast<std::size_t>(k)];
      if (met_before) continue;
      const auto& wb = h.words[b];
      const int d = __builtin_popcountll(wa[0] ^ wb[0]) + __builtin_popcountll(wa[1] ^ wb[1]) +
                    __builtin_popcountll(wa[2] ^ wb[2]) + __builtin_popcountll(wa[3] ^ wb[3]);
      if (static_cast<std::uint32_t>(d) <= threshold) sets.join(a, b);
    }
  }
}

// Reads every row of a `SELECT *` statement into photos, passing over the
// rows that do not read; a failing step throws.
template <class F>
void each_photo(db::Statement& st, F&& on_photo) {
  queries::PhotoColumns cols(st);
  while (st.step()) {
    std::optional<Photo> photo;
    try {
      photo = queries::map_photo_row(st, cols);
    } catch (const AppError&) {
      continue;
    }
    on_photo(std::move(*photo));
  }
}

void exact_groups(db::Connection& conn, std::vector<DuplicateGroup>& out, std::unordered_set<std::int64_t>& members) {
  std::vector<std::string> hashes;
  {
    auto st = conn.prepare_cached(
        "SELECT sha256 FROM photos WHERE sha256 IS NOT NULL AND deleted_at IS NULL AND is_virtual = 0"
        " GROUP BY sha256 HAVING COUNT(*) > 1");
    while (st->step()) {
      if (st->column_type(0) == SQLITE_TEXT) hashes.push_back(st->get_text(0));
    }
  }
  for (auto& hash : hashes) {
    auto st = conn.prepare_cached("SELECT " + queries::photo_select_sql("photos") + " FROM photos WHERE sha256 = ?1 AND deleted_at IS NULL AND is_virtual = 0");
    st->bind(1, hash);
    std::vector<Photo> photos;
    each_photo(*st, [&](Photo p) { photos.push_back(std::move(p)); });
    if (photos.size() < 2) continue;
    for (const auto& p : photos) members.insert(p.id);
    std::int64_t wasted = wasted_bytes(photos);
    out.push_back(DuplicateGroup{"exact", std::move(hash), std::move(photos), wasted});
  }
}

std::vector<Candidate> read_candidates(db::Connection& conn, const std::unordered_set<std::int64_t>& excluded) {
  std::vector<Candidate> out;
  auto st = conn.prepare_cached("SELECT " + queries::photo_select_sql("photos") + " FROM photos WHERE phash IS NOT NULL AND deleted_at IS NULL AND is_virtual = 0");
  each_photo(*st, [&](Photo p) {
    if (excluded.count(p.id)) return;
    Candidate c;
    if (!p.phash || !util::base64_decode_strict_into(*p.phash, c.bytes.data(), c.bytes.size())) return;
    std::memcpy(c.words.data(), c.bytes.data(), c.bytes.size());
    for (int m = 0; m < kBands; ++m) {
      const std::uint8_t* b = c.bytes.data() + 4 * m;
      c.bands[m] = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    }
    c.photo = std::move(p);
    out.push_back(std::move(c));
  });
  return out;
}

// Sorts keys (band value in the high half, candidate number in the low
// half, given in ascending number) by band value with a stable radix sort:
// members of one value stay in ascending number, as a full sort would leave
// them, in linear time.
void sort_by_band_value(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch) {
  scratch.resize(keys.size());
  for (int shift = 32; shift < 64; shift += 8) {
    std::array<std::size_t, 257> count{};
    for (std::uint64_t k : keys) ++count[((k >> shift) & 0xFF) + 1];
    for (std::size_t i = 0; i < 256; ++i) count[i + 1] += count[i];
    for (std::uint64_t k : keys) scratch[count[(k >> shift) & 0xFF]++] = k;
    keys.swap(scratch);
  }
}

// Joins every pair of candidates that share a band value and lie within the
// threshold, and returns the candidates' sets. The result is the connected
// components of that pair graph, whatever order pairs are joined in, so two
// shortcuts keep it cheap without changing it:
//  - candidates with identical hashes are joined by bucket first, and only
//    the first of each bucket takes part in pairing (thousands of black
//    frames cost linear time, not a pair each);
//  - a pair is compared only in the first band its two hashes share, which
//    does what a set of compared pairs would without its memory.
// Lists are visited by ascending band value and members by ascending
// number, so the result, root names included, repeats from run to run.
DisjointSets join_similar(const std::vector<Candidate>& cands, std::uint32_t threshold) {
  const auto n = static_cast<std::uint32_t>(cands.size());
  DisjointSets sets(n);
  HashViews views;
  views.words.resize(n);
  views.bands.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    views.words[i] = cands[i].words;
    views.bands[i] = cands[i].bands;
  }

  // Buckets of identical hashes: any fixed order of the words brings equal
  // hashes together, the candidate number breaks ties.
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return views.words[a] != views.words[b] ? views.words[a] < views.words[b] : a < b;
  });
  std::vector<std::uint32_t> reps;  // the first candidate of each bucket
  reps.reserve(n);
  for (std::uint32_t k = 0; k < n;) {
    const std::uint32_t first = order[k];
    std::uint32_t e = k + 1;
    while (e < n && views.words[order[e]] == views.words[first]) sets.join(first, order[e++]);
    reps.push_back(first);
    k = e;
  }
  std::sort(reps.begin(), reps.end());

  std::vector<std::uint64_t> keys(reps.size()), scratch;
  for (int m = 0; m < kBands; ++m) {
    for (std::size_t k = 0; k < reps.size(); ++k)
      keys[k] = (std::uint64_t{views.bands[reps[k]][static_cast<std::size_t>(m)]} << 32) | reps[k];
    sort_by_band_value(keys, scratch);
    for (std::size_t p = 0; p < keys.size();) {
      std::size_t e = p + 1;
      while (e < keys.size() && (keys[e] >> 32) == (keys[p] >> 32)) ++e;
      if (e - p > 1) join_list(views, keys.data() + p, e - p, m, threshold, sets);
      p = e;
    }
  }
  return sets;
}

void similar_groups(std::vector<Candidate>& cands, std::uint32_t threshold, std::vector<DuplicateGroup>& out) {
  if (cands.size() < 2) return;
  DisjointSets sets = join_similar(cands, threshold);
  const auto n = static_cast<std::uint32_t>(cands.size());
  std::vector<std::uint32_t> root(n), count(n, 0);
  for (std::uint32_t i = 0; i < n; ++i) ++count[root[i] = sets.root(i)];
  // Groups in ascending root order, members in ascending candidate order.
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> slot(n, kNone);
  const std::size_t first_group = out.size();
  for (std::uint32_t r = 0; r < n; ++r) {
    if (count[r] < 2) continue;
    slot[r] = static_cast<std::uint32_t>(out.size() - first_group);
    DuplicateGroup g;
    g.kind = "similar";
    g.hash = "p-" + std::to_string(cands[r].photo.id);
    g.photos.reserve(count[r]);
    out.push_back(std::move(g));
  }
  // Each candidate belongs to one group at most, so its record moves there.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (slot[root[i]] != kNone) out[first_group + slot[root[i]]].photos.push_back(std::move(cands[i].photo));
  }
  for (std::size_t k = first_group; k < out.size(); ++k) out[k].wasted_bytes = wasted_bytes(out[k].photos);
}

}  // namespace

std::optional<PerceptualHash> decode_phash(std::string_view text) {
  PerceptualHash h;
  if (!util::base64_decode_strict_into(text, h.data(), h.size())) return std::nullopt;
  return h;
}

std::int64_t wasted_bytes(const std::vector<Photo>& photos) {
  if (photos.empty()) return 0;
  __int128 total = 0;
  std::int64_t largest = std::numeric_limits<std::int64_t>::min();
  for (const auto& p : photos) {
    total += p.size_bytes;
    largest = std::max(largest, p.size_bytes);
  }
  __int128 wasted = total - largest;
  if (wasted > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (wasted < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(wasted);
}

std::vector<DuplicateGroup> find_duplicates(db::Connection& conn, std::uint32_t similarity) {
  std::vector<DuplicateGroup> groups;
  std::unordered_set<std::int64_t> in_exact;
  exact_groups(conn, groups, in_exact);
  std::vector<Candidate> cands = read_candidates(conn, in_exact);
  similar_groups(cands, similarity, groups);
  std::stable_sort(groups.begin(), groups.end(),
                   [](const DuplicateGroup& a, const DuplicateGroup& b) { return a.wasted_bytes > b.wasted_bytes; });
  return groups;
}

Json duplicate_group_json(const DuplicateGroup& g) {
  Json j = Json::object();
  j["kind"] = g.kind;
  j["hash"] = g.hash;
  j["photos"] = queries::photos_json(g.photos);
  j["wasted_bytes"] = g.wasted_bytes;
  return j;
}

Json duplicate_groups_json(const std::vector<DuplicateGroup>& groups) {
  Json arr = Json::array();
  for (const auto& g : groups) arr.push_back(duplicate_group_json(g));
  return arr;
}

}  // namespace glimmerdeck::duplicates
