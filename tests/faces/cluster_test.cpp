// Face clustering: the labelling against a direct implementation, its
// boundaries, and the runs over a library.
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/faces/cluster.h"
#include "ai/faces/detect.h"
#include "core/error.h"
#include "support/library_db.h"

namespace glimmerdeck::ai {
namespace {

using Embs = std::vector<std::vector<float>>;

// The labelling written out plainly: full neighbour lists, one stack.
std::vector<std::int32_t> reference_labels(const Embs& e, float t) {
  // Neighbour lists are complete before labelling starts, so whether a face is core (five or more
  // neighbours, itself not counted) is settled independently of visiting order.
  const std::size_t n = e.size();
  std::vector<std::vector<std::size_t>> nb(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      float s = 0.0f;
      // Stopping at the shorter length gives the same sum as padding the shorter vector with
      // zeros.
      for (std::size_t d = 0; d < std::min(e[i].size(), e[j].size()); ++d) s += e[i][d] * e[j][d];
      if (s >= t) nb[i].push_back(j);
    }
  }
  std::vector<std::int32_t> label(n, -1);
  std::int32_t cluster = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Seeds are taken in index order, so cluster numbers rise with the lowest-index core face of
    // each cluster. A face skipped here for having too few neighbours can still get a label later,
    // when a core face reaches it.
    if (label[i] != -1 || nb[i].size() < 5) continue;
    label[i] = cluster;
    std::vector<std::size_t> stack;
    auto visit = [&](std::size_t k) {
      for (std::size_t j : nb[k]) {
        // The first cluster to reach a face keeps it. This decides where a border face goes when
        // two clusters touch it.
        if (label[j] != -1) continue;
        label[j] = cluster;
        // Only core faces are pushed. A border face takes the label but does not pass it on,
        // otherwise two clusters could merge through it.
        if (nb[j].size() >= 5) stack.push_back(j);
      }
    };
    visit(i);
    while (!stack.empty()) {
      std::size_t k = stack.back();
      stack.pop_back();
      visit(k);
    }
    ++cluster;
  }
  return label;
}

// Values in eighths, so every dot product is exact in any order of summation.
Embs exact_embeddings(std::size_t n, std::size_t identities, unsigned seed) {
  // The engine's sequence is fixed by the C++ standard but the distributions' mapping is not, so
  // another standard library may produce other faces. The test holds either way, because both
  // labellings get the same data.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(identities) - 1), noise(-1, 1), dim_pick(0, 15);
  Embs out;
  for (std::size_t i = 0; i < n; ++i) {
    const int id = pick(rng);
    std::vector<float> v(static_cast<std::size_t>(17 + i % 5), 0.0f);  // lengths differ: padding must not matter
    // Two faces of one identity have a dot product of 0.875 · 0.875 = 0.765625 before noise. Noise
    // moves it in steps of 1/64, so pairs land on both sides of 0.75 and also exactly on it:
    // 0.765625 - 0.015625 = 0.75.
    v[static_cast<std::size_t>(id % 16)] = 0.875f;
    v[static_cast<std::size_t>(dim_pick(rng))] += 0.125f * static_cast<float>(noise(rng));
    // Index 16 is the last element of the shortest vector, so every face has it and it lies
    // outside the 16 identity axes.
    v[16] = 0.125f * static_cast<float>(noise(rng));
    out.push_back(std::move(v));
  }
  return out;
}

TEST(FaceClusterLabels, MatchTheDirectLabellingWithEitherKernel) {
  for (bool portable : {false, true}) {
    // The kernel choice stays in force after the call, so it holds for all the runs in this pass
    // of the loop.
    force_portable_similarity_kernel(portable);
    for (unsigned seed : {1u, 2u, 3u}) {
      // The sizes are 107, 177 and 247, none a multiple of four, so a kernel working in blocks
      // also meets a remainder.
      Embs e = exact_embeddings(37 + 70 * seed, 6, seed);
      for (float t : {0.62f, 0.75f}) {
        // Labels are compared as numbers, not just as groupings, so cluster numbering and the
        // placing of border faces must agree with the reference too.
        DbscanResult got = dbscan_faces(e, t);
        EXPECT_EQ(got.label, reference_labels(e, t)) << "seed " << seed << " t " << t << " portable " << portable;
      }
    }
  }
  // The loop ends with the portable kernel forced, which would otherwise carry over into later
  // tests in the same process.
  force_portable_similarity_kernel(false);
}

TEST(FaceClusterLabels, CoreNeedsFiveNeighboursAndTheThresholdIsInclusive) {
  auto copies = [](std::size_t n, std::vector<float> v) { return Embs(n, v); };
  // Five equal faces: four neighbours each, no core, no cluster.
  EXPECT_EQ(dbscan_faces(copies(5, {1.0f, 0.0f}), 0.62f).clusters, 0);
  // Six: five neighbours each.
  DbscanResult six = dbscan_faces(copies(6, {1.0f, 0.0f}), 0.62f);
  EXPECT_EQ(six.clusters, 1);
  EXPECT_EQ(six.core_count, 6u);
  // A similarity of exactly the threshold counts: 0.75 · 1 + 0.5 · 0.
  Embs edge = copies(5, {1.0f, 0.0f});
  // The sixth face has a dot product of exactly 0.75 with each copy. Each copy then has four equal
  // neighbours plus this one, which makes five, so all six are core. With a strict comparison no
  // face would reach five.
  edge.push_back({0.75f, 0.5f});
  DbscanResult e = dbscan_faces(edge, 0.75f);
  EXPECT_EQ(e.label, std::vector<std::int32_t>(6, 0));
}

TEST(FaceClusterLabels, ABorderFaceJoinsTheFirstClusterThatReachesIt) {
  // Two groups of six core faces; the last face reaches two faces of each
  // group (dot 0.6875) and is core itself of neither (four neighbours).
  auto group = [](int axis) {
    // Four faces lie on the axis and two are tilted towards axis + 2. Inside a group the dot
    // products are 1, 0.875 or 1.015625, so each face has at least five neighbours. The groups use
    // axes 0 and 2 or 1 and 3, so across groups the product is 0.
    Embs g(4, std::vector<float>(4, 0.0f));
    for (auto& v : g) v[static_cast<std::size_t>(axis)] = 1.0f;
    for (int k = 0; k < 2; ++k) {
      std::vector<float> v(4, 0.0f);
      v[static_cast<std::size_t>(axis)] = 0.875f;
      v[static_cast<std::size_t>(axis + 2)] = 0.5f;
      g.push_back(v);
    }
    return g;
  };
  // Swapping the groups shows that input order, not the axis, decides which cluster gets the
  // shared face.
  for (bool x_first : {true, false}) {
    Embs e = group(x_first ? 0 : 1), later = group(x_first ? 1 : 0);
    e.insert(e.end(), later.begin(), later.end());
    // Against an axis face the product is 0.5, below 0.62. Against a tilted face it is 0.4375 +
    // 0.25 = 0.6875. Two tilted faces in each group make four neighbours, one short of core.
    e.push_back({0.5f, 0.5f, 0.5f, 0.5f});
    DbscanResult r = dbscan_faces(e, 0.62f);
    EXPECT_EQ(r.clusters, 2);
    EXPECT_EQ(r.core_count, 12u);
    EXPECT_EQ(r.label[12], r.label[0]);
    EXPECT_NE(r.label[12], r.label[6]);
  }
}

TEST(FaceClusterThreshold, ClampsAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Values are held to 0.62 to 0.75 and NaN gives the lower bound. The comparison is exact, so a
  // value inside the range must come back unchanged.
  std::pair<float, float> cases[] = {{0.55f, 0.62f}, {0.9f, 0.75f}, {nan, 0.62f}, {0.7f, 0.7f}, {-inf, 0.62f},
                                     {inf, 0.75f},   {0.62f, 0.62f}, {0.75f, 0.75f}};
  for (auto [in, want] : cases) EXPECT_EQ(clamp_cluster_threshold(in), want) << in;
}

class ClusterFacesTest : public ::testing::Test {
 protected:
  db::Connection& c() { return lib.conn(); }
  // An empty vector is stored as a zero-length blob, not as NULL.
  std::int64_t face(std::int64_t photo, std::vector<float> emb, double conf = 0.9,
                    std::optional<std::int64_t> person = std::nullopt, int verified = 0) {
    auto blob = encode_embedding(emb);
    auto st = c().prepare(
        "INSERT INTO faces (photo_id, bbox, confidence, embedding, person_id, verified) "
        "VALUES (?1, '[0.1,0.1,0.2,0.2]', ?2, ?3, ?4, ?5)");
    st.bind(1, photo).bind(2, conf).bind_blob(3, blob.data(), blob.size()).bind(4, person).bind(5, verified);
    st.exec();
    return c().last_insert_rowid();
  }
  std::vector<std::int64_t> photos(int n) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < n; ++i) out.push_back(lib.add_photo({}));
    return out;
  }
  std::int64_t person(const std::string& name) {
    c().execute("INSERT INTO persons (uuid, name) VALUES (?1, ?2)", "named-" + name, name);
    return c().last_insert_rowid();
  }
  // An empty result means the face row exists but has no person. A missing row fails the
  // EXPECT_TRUE instead.
  std::optional<std::int64_t> person_of(std::int64_t face_id) {
    auto st = c().prepare("SELECT person_id FROM faces WHERE id = ?1");
    st.bind(1, face_id);
    EXPECT_TRUE(st.step());
    return st.opt_i64(0);
  }
  std::int64_t count(const std::string& sql) { return c().query_i64(sql); }

  // GoogleTest builds a new fixture for each test, so no faces, persons or settings pass from one
  // test to another.
  testkit::LibraryDb lib;
};

TEST_F(ClusterFacesTest, GroupsInTenPhotosBecomePersonsAndOthersStayFree) {
  auto ten = photos(10), nine = photos(9);
  std::vector<std::int64_t> red;
  // Confidence rises from 0.50 to 0.59, so the last face is the one expected as cover.
  for (std::size_t i = 0; i < ten.size(); ++i) red.push_back(face(ten[i], {1, 0, 0}, 0.5 + 0.01 * static_cast<double>(i)));
  // The faces are spread four or five to a photo. They form a large cluster, yet nine photos are
  // one too few: photos are counted here, not faces.
  for (int i = 0; i < 40; ++i) face(nine[static_cast<std::size_t>(i % 9)], {0, 1, 0});  // 40 faces, 9 photos
  std::int64_t bare = face(ten[0], {});                                                  // zero-length blob
  EXPECT_EQ(cluster_faces(c(), 0.55f), 10u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 1);
  std::int64_t p = *person_of(red[0]);
  for (std::int64_t f : red) EXPECT_EQ(person_of(f), p);
  EXPECT_EQ(c().query_i64("SELECT cover_face_id FROM persons WHERE id = ?1", p), red.back());  // highest confidence
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL"), 10);
  EXPECT_FALSE(person_of(bare));
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE verified = 1"), 0);

  // A second run replaces the unnamed person with a new one.
  EXPECT_EQ(cluster_faces(c(), 0.62f), 10u);
  // The new person must not reuse the old id. A plain SQLite rowid is one above the highest in the
  // table, so it could repeat after a delete.
  EXPECT_NE(person_of(red[0]), p);
  EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 1);
}

TEST_F(ClusterFacesTest, ConfirmedFacesAndNamedPersonsSurvive) {
  auto ps = photos(12);
  std::int64_t ann = person("Ann"), gone = person("Gone");
  std::vector<std::int64_t> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(face(ps[static_cast<std::size_t>(i)], {1, 0}, 0.9, ann, 1));
  for (auto p : ps) face(p, {1, 0});
  // Only the twelve unconfirmed faces are counted. Although their embeddings equal those of Ann's
  // confirmed faces, they go to a new person and not to her.
  EXPECT_EQ(cluster_faces(c(), 0.7f), 12u);
  for (std::int64_t f : mine) EXPECT_EQ(person_of(f), ann);
  EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 2);  // Ann and the new one; "Gone" owned nothing confirmed
  EXPECT_EQ(c().query_i64("SELECT COUNT(*) FROM persons WHERE id = ?1", gone), 0);
  EXPECT_EQ(c().query_i64("SELECT COUNT(*) FROM faces WHERE person_id = ?1 AND verified = 1", ann), 3);
}

TEST_F(ClusterFacesTest, NothingToClusterChangesNothing) {
  auto ps = photos(2);
  std::int64_t old = person("Old");
  // This face is unconfirmed but has no embedding, and the next one has an embedding but is
  // confirmed, so the run has nothing to work on. It must then stop before it releases old
  // assignments, or this face would lose its person.
  std::int64_t f = face(ps[0], {}, 0.9, old, 0);
  face(ps[1], {1, 0}, 0.9, old, 1);
  EXPECT_EQ(cluster_faces(c(), 0.62f), 0u);
  EXPECT_EQ(person_of(f), old);
}

TEST_F(ClusterFacesTest, AFailedRunKeepsThePreviousPersons) {
  auto ps = photos(10);
  std::vector<std::int64_t> faces;
  for (auto p : ps) faces.push_back(face(p, {1, 0}));
  ASSERT_EQ(cluster_faces(c(), 0.62f), 10u);
  const std::int64_t before = *person_of(faces[0]);
  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so
  // cluster_faces has to roll back by itself to bring back the old person and assignments.
  c().execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON persons BEGIN SELECT RAISE(ABORT, 'refused'); END");
  try {
    cluster_faces(c(), 0.62f);
    FAIL() << "expected a database error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Database error: refused");
  }
  for (std::int64_t f : faces) EXPECT_EQ(person_of(f), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 1);
  EXPECT_FALSE(c().in_transaction());
}

TEST_F(ClusterFacesTest, SettingDecidesTheThreshold) {
  // Dot products 0.7: neighbours at 0.62, not at 0.75.
  auto ps = photos(12);
  // Two faces of the {0.7, 0.5} kind have a product of 0.74. At 0.62 all twelve faces are linked.
  // At 0.75 only the six {1, 0} faces are, and their cluster covers six photos, too few for a
  // person, so nothing is assigned.
  for (std::size_t i = 0; i < ps.size(); ++i) face(ps[i], i % 2 ? std::vector<float>{1, 0} : std::vector<float>{0.7f, 0.5f});
  // "0.9" is held to 0.75, which gives 0. A missing row, text that is no number, and NaN must all
  // end at a threshold of at most 0.7, where the twelve faces still cluster.
  struct Case {
    std::optional<std::string> value;
    std::uint64_t assigned;
  } cases[] = {{"0.9", 0}, {"abc", 12}, {std::nullopt, 12}, {"0.62", 12}, {"NaN", 12}, {"0.70 ", 12}};
  for (const auto& k : cases) {
    // The cases share one library, so the previous row goes first. For std::nullopt nothing is
    // inserted, which tests the absent setting. Earlier persons do not disturb the count, since
    // each run replaces unnamed and unconfirmed results.
    c().execute("DELETE FROM settings WHERE key = 'ai.face_cluster_threshold'");
    if (k.value) c().execute("INSERT INTO settings (key, value) VALUES ('ai.face_cluster_threshold', ?1)", *k.value);
    EXPECT_EQ(recluster_faces_from_settings(c()), k.assigned) << k.value.value_or("<none>");
  }
}

}  // namespace
}  // namespace glimmerdeck::ai
