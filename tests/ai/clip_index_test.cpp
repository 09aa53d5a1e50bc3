// The CLIP vector index and its table: build, store, replace, search, blobs,
// dimension and capacity rules, and the re-index command.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ai/clip/index.h"
#include "util/cores.h"
#include "util/thread_priority.h"
#include "ai_fixture.h"

namespace glimmerdeck::ai {
namespace {

class ClipIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_clip_index_for_tests(); }
  void TearDown() override { reset_clip_index_for_tests(); }
  testkit::AiDb db;

  void put_blob(std::int64_t photo, const std::vector<unsigned char>& blob) {
    auto c = db.db().lock();
    auto st = c->prepare("INSERT INTO clip_embeddings (photo_id, embedding) VALUES (?1, ?2)");
    st.bind(1, photo);
    st.bind_blob(2, blob.data(), blob.size());
    st.exec();
  }
};

// The build's test latch: a FIFO the build waits at, for the life of this
// object.
class BuildLatch {
 public:
  explicit BuildLatch(const std::filesystem::path& dir) : path_(dir / "latch") {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    set_clip_build_latch_for_tests(path_);
  }
  ~BuildLatch() {
    release();
    set_clip_build_latch_for_tests({});
    ::unlink(path_.c_str());
  }
  // Waits until the build holds the latch (its snapshot read) or `done`;
  // true when held.
  bool wait_held(const std::atomic<bool>& done) {
    while (!done && (fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return fd_ >= 0 && ::write(fd_, "x", 1) == 1;
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST(ClipBlob, DecodeIgnoresTrailingBytes) {
  const std::vector<float> v{1.5f, -2.0f};
  auto bytes = encode_embedding(v);
  ASSERT_EQ(bytes.size(), 8u);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[3], 0x3F);  // little-endian 1.5f = 0x3FC00000
  EXPECT_EQ(decode_embedding(bytes), v);
  bytes.resize(6);
  EXPECT_EQ(decode_embedding(bytes), std::vector<float>{1.5f});
  bytes.resize(3);
  EXPECT_TRUE(decode_embedding(bytes).empty());
}

TEST_F(ClipIndexTest, BuildSkipsShortBlobsAndOtherLengths) {
  const auto p1 = db.add_photo("/a.jpg"), p2 = db.add_photo("/b.jpg"), p3 = db.add_photo("/c.jpg"),
             p4 = db.add_photo("/d.jpg");
  put_blob(p1, encode_embedding(std::vector<float>{1, 0}));
  put_blob(p2, {1, 2, 3});                                      // no float at all
  put_blob(p3, encode_embedding(std::vector<float>{0, 1, 0}));  // another length
  auto six = encode_embedding(std::vector<float>{0, 1});
  six.resize(6);  // one float: another length than the first vector's too
  put_blob(p4, six);
  {
    auto c = db.db().lock();
    ensure_clip_index(*c);
  }
  EXPECT_TRUE(clip_index_built());
  EXPECT_EQ(clip_index_vector_count(), 1u);
  auto hits = clip_index_search(std::vector<float>{2, 0}, 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, p1);
  EXPECT_NEAR(hits[0].second, 1.0f, 1e-6);
  EXPECT_TRUE(clip_index_search(std::vector<float>{1, 0, 0}, 5).empty());  // query of another length
  EXPECT_TRUE(clip_index_search({}, 5).empty());
}

TEST_F(ClipIndexTest, StoreReplaceAndSearchOrder) {
  const auto p7 = db.add_photo("/7.jpg"), p8 = db.add_photo("/8.jpg");
  {
    auto c = db.db().lock();
    store_clip_embedding(*c, p7, std::vector<float>{1, 0, 0});  // not built: only the row
    EXPECT_FALSE(clip_index_built());
    store_clip_embedding(*c, p8, std::vector<float>{});  // empty: nothing
    EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM clip_embeddings"), 1);
    ensure_clip_index(*c);
    EXPECT_EQ(clip_index_vector_count(), 1u);
    store_clip_embedding(*c, p8, std::vector<float>{0.6f, 0.8f, 0});
    store_clip_embedding(*c, p7, std::vector<float>{0, 0, 3});  // replaces p7's vector
    EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM clip_embeddings"), 2);
    auto blob = c->prepare("SELECT embedding FROM clip_embeddings WHERE photo_id = ?1");
    blob.bind(1, p7);
    ASSERT_TRUE(blob.step());
    EXPECT_EQ(decode_embedding(blob.get_blob(0)), (std::vector<float>{0, 0, 3}));  // raw bytes kept
  }
  auto hits = clip_index_search(std::vector<float>{1, 0, 0}, 3);
  ASSERT_EQ(hits.size(), 2u);  // photo 7 once, scored against its new vector
  EXPECT_EQ(hits[0].first, p8);
  EXPECT_NEAR(hits[0].second, 0.6f, 1e-6);
  EXPECT_EQ(hits[1].first, p7);
  EXPECT_NEAR(hits[1].second, 0.0f, 1e-6);
  EXPECT_EQ(clip_index_search(std::vector<float>{1, 0, 0}, 1).size(), 1u);
}

TEST_F(ClipIndexTest, CapacityGrowsPastThePlannedSize) {
  reset_clip_index_for_tests(8);  // a small planned size, doubled on the way
  {
    auto c = db.db().lock();
    ensure_clip_index(*c);
  }
  std::vector<std::int64_t> photos;
  for (int i = 0; i < 300; ++i) photos.push_back(db.add_photo("/p" + std::to_string(i) + ".jpg"));
  {
    auto c = db.db().lock();
    for (int i = 0; i < 300; ++i)
      store_clip_embedding(*c, photos[i], std::vector<float>{std::cos(i * 0.01f), std::sin(i * 0.01f), 0.1f});
  }
  EXPECT_EQ(clip_index_vector_count(), 300u);
  auto hits = clip_index_search(std::vector<float>{1, 0, 0.1f}, 1000);
  EXPECT_GE(hits.size(), 290u);  // approximate search: nearly all of them
  EXPECT_EQ(hits[0].first, photos[0]);
}

TEST_F(ClipIndexTest, BuildOverManyRowsGrowsAndFindsEachVector) {
  // More rows than one insertion batch, from a small planned size.
  reset_clip_index_for_tests(8);
  constexpr int kRows = 5000;
  auto vec = [](int i) {
    std::vector<float> v(8);
    for (int d = 0; d < 8; ++d) v[d] = std::sin(0.37f * static_cast<float>(i) * static_cast<float>(d + 1) + d);
    return v;
  };
  std::vector<std::int64_t> photos{db.add_photo("/m0.jpg")};
  {
    auto c = db.db().lock();
    db::Transaction tx(*c, db::Transaction::Mode::Immediate);
    for (int i = 1; i < kRows; ++i) {
      c->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes)\n"
                 "SELECT ?1, library_id, ?2, 'm.jpg', 1 FROM photos WHERE id = ?3",
                 "m" + std::to_string(i), "/m" + std::to_string(i) + ".jpg", photos[0]);
      photos.push_back(c->last_insert_rowid());
    }
    for (int i = 0; i < kRows; ++i) {
      const auto bytes = encode_embedding(i == 100 ? std::vector<float>{1, 2} : vec(i));  // one of another length
      auto st = c->prepare_cached("INSERT INTO clip_embeddings (photo_id, embedding) VALUES (?1, ?2)");
      st->bind(1, photos[i]);
      st->bind_blob(2, bytes.data(), bytes.size());
      st->exec();
    }
    tx.commit();
    ensure_clip_index(*c);
  }
  EXPECT_EQ(clip_index_vector_count(), static_cast<std::size_t>(kRows - 1));
  for (int i : {0, 1, 2500, 4095, 4096, 4097, kRows - 1}) {
    const auto hits = clip_index_search(vec(i), 1);
    ASSERT_EQ(hits.size(), 1u) << i;
    EXPECT_EQ(hits[0].first, photos[i]) << i;
    EXPECT_NEAR(hits[0].second, 1.0f, 1e-5) << i;
  }
}

TEST_F(ClipIndexTest, StartupBuildNeverTakesTheConnectionAndTakesStoresMadeMeanwhile) {
  constexpr int kRows = 2000;
  constexpr int kDim = 16;
  auto vec = [](int i) {
    std::vector<float> v(kDim);
    for (int d = 0; d < kDim; ++d) v[d] = std::sin(0.61f * static_cast<float>(i) * static_cast<float>(d + 1) + d);
    return v;
  };
  std::vector<std::int64_t> photos{db.add_photo("/s0.jpg")};
  {
    auto c = db.db().lock();
    db::Transaction tx(*c, db::Transaction::Mode::Immediate);
    for (int i = 1; i < kRows; ++i) {
      c->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes)\n"
                 "SELECT ?1, library_id, ?2, 's.jpg', 1 FROM photos WHERE id = ?3",
                 "s" + std::to_string(i), "/s" + std::to_string(i) + ".jpg", photos[0]);
      photos.push_back(c->last_insert_rowid());
    }
    for (int i = 0; i < kRows; ++i) {
      const auto bytes = encode_embedding(vec(i));
      auto st = c->prepare_cached("INSERT INTO clip_embeddings (photo_id, embedding) VALUES (?1, ?2)");
      st->bind(1, photos[i]);
      st->bind_blob(2, bytes.data(), bytes.size());
      st->exec();
    }
    tx.commit();
  }
  const auto late = db.add_photo("/late.jpg");
  std::vector<float> late_vec(kDim, 0.0f);
  late_vec[3] = 5.0f;

  // The start-up build reads through the read pool: it finishes while this
  // thread holds the main connection from before the build starts to its end.
  // A latch holds it between its snapshot and its graph while the stores run.
  BuildLatch latch(db.dir());
  auto pool = db::build_read_pool(db.dir() / "lib.db");
  std::atomic<bool> done{false};
  bool held = false;
  bool stored_during_build = false;
  bool finished_under_lock = false;
  {
    auto c = db.db().lock();
    std::thread builder([&] {
      build_clip_index(*pool);
      done = true;
    });
    held = latch.wait_held(done);
    if (held) {
      // The stores and the search-side build call come back at once instead
      // of waiting for the build.
      store_clip_embedding(*c, late, late_vec);
      store_clip_embedding(*c, photos[5], vec(7));  // replaces a vector the build read
      ensure_clip_index(*c);
      stored_during_build = clip_index_building();
      latch.release();
    }
    // A build that waited for the main connection would never end here; the
    // bound only keeps such a fault from hanging the run (the build runs at
    // background priority, so a loaded machine may hold it back for long).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!done && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    finished_under_lock = done;
    c.unlock();
    builder.join();
  }
  ASSERT_TRUE(held) << "the build never reached its latch";
  ASSERT_TRUE(finished_under_lock) << "the build waited for the main connection";
  ASSERT_TRUE(stored_during_build);
  EXPECT_EQ(clip_index_vector_count(), static_cast<std::size_t>(kRows + 2));
  auto hits = clip_index_search(late_vec, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, late);
  EXPECT_NEAR(hits[0].second, 1.0f, 1e-5);
  hits = clip_index_search(vec(7), 2);
  ASSERT_EQ(hits.size(), 2u);
  std::set<std::int64_t> same{hits[0].first, hits[1].first};
  EXPECT_EQ(same, (std::set<std::int64_t>{photos[5], photos[7]}));
  for (const auto& h : hits) EXPECT_NEAR(h.second, 1.0f, 1e-5);
  for (const auto& h : clip_index_search(vec(5), 5))
    if (h.first == photos[5]) {
      EXPECT_LT(h.second, 0.999f);  // its old vector no longer answers
    }
}

TEST_F(ClipIndexTest, StartupBuildAskedToStopPublishesNothing) {
  constexpr int kRows = 500;
  for (int i = 0; i < kRows; ++i) {
    std::vector<float> v(8, 0.0f);
    v[i % 8] = 1.0f + static_cast<float>(i);
    const auto photo = db.add_photo("/p" + std::to_string(i) + ".jpg");
    auto c = db.db().lock();
    store_clip_embedding(*c, photo, v);
  }
  BuildLatch latch(db.dir());
  auto pool = db::build_read_pool(db.dir() / "lib.db");
  std::stop_source stop;
  std::atomic<bool> done{false};
  ClipBuildReport report;
  std::thread builder([&] {
    report = build_clip_index(*pool, stop.get_token());
    done = true;
  });
  const bool held = latch.wait_held(done);
  stop.request_stop();
  latch.release();
  builder.join();
  ASSERT_TRUE(held);
  EXPECT_FALSE(clip_index_built());
  EXPECT_FALSE(clip_index_building());
  EXPECT_EQ(report.vectors, 0u);
  // A search's build afterwards still takes every row.
  auto c = db.db().lock();
  ensure_clip_index(*c);
  EXPECT_EQ(clip_index_vector_count(), static_cast<std::size_t>(kRows));
}

// A search that has to wait for the start-up build is answered about as soon
// as the build would end on an idle machine, even beside a CPU-bound job at
// normal priority on every core: the build, at background priority while
// nobody waits, runs at the search's priority once the search waits for it.
// Held to the same graph built at normal priority without the busy job,
// measured right before and right after (at background priority the build
// would get about a tenth of each core, ten times as long; lifted, about
// half, twice as long).
TEST_F(ClipIndexTest, StartupBuildWaitedForBySearchRunsAtTheSearchsPriority) {
  constexpr int kRows = 6000;
  constexpr int kDim = 32;
  {
    auto c = db.db().lock();
    db::Transaction tx(*c, db::Transaction::Mode::Immediate);
    c->execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1)\n"
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes)\n"
        "SELECT 'b' || i, (SELECT id FROM libraries LIMIT 1), '/b' || i || '.jpg', 'b.jpg', 1 FROM n",
        kRows);
    auto st = c->prepare("INSERT INTO clip_embeddings (photo_id, embedding) SELECT id, ?2 FROM photos WHERE uuid = ?1");
    std::vector<float> v(kDim);
    for (int i = 0; i < kRows; ++i) {
      for (int d = 0; d < kDim; ++d) v[d] = std::sin(0.61f * static_cast<float>(i) * static_cast<float>(d + 1) + d);
      const auto bytes = encode_embedding(v);
      st.reset();
      st.bind(1, "b" + std::to_string(i));
      st.bind_blob(2, bytes.data(), bytes.size());
      st.exec();
    }
    tx.commit();
  }
  auto pool = db::build_read_pool(db.dir() / "lib.db");
  using Clock = std::chrono::steady_clock;
  std::vector<float> query(kDim, 0.0f);
  query[0] = 1.0f;
  // One start-up build, as the program runs it (on a thread at background
  // priority), held after its table read; from the latch's release, how
  // long until the build has ended, or until a search sent then is answered.
  // The same graph built at normal priority on an otherwise idle process,
  // as a search that finds no index builds it: the build's unloaded time.
  auto unloaded = [&] {
    reset_clip_index_for_tests();
    auto c = db.db().lock();
    const auto t0 = Clock::now();
    ensure_clip_index(*c);
    return Clock::now() - t0;
  };
  // The start-up build, as the program runs it (on a thread at background
  // priority), held after its table read: from the latch's release, how
  // long until a search sent then is answered.
  auto searched = [&] {
    reset_clip_index_for_tests();
    BuildLatch latch(db.dir());
    std::atomic<bool> done{false};
    std::thread builder([&] {
      util::lower_thread_priority();
      build_clip_index(*pool);
      done = true;
    });
    EXPECT_TRUE(latch.wait_held(done));
    const auto t0 = Clock::now();
    latch.release();
    EXPECT_EQ(clip_index_search(query, 1).size(), 1u);
    const auto took = Clock::now() - t0;
    builder.join();
    return took;
  };
  const auto idle_before = unloaded();
  Clock::duration loaded{};
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> hogs;
    for (unsigned i = 0; i < util::usable_cores(); ++i)
      hogs.emplace_back([&] {
        std::uint64_t x = 1;
        while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
        volatile std::uint64_t keep = x;
        (void)keep;
      });
    loaded = searched();
    stop = true;
    for (auto& t : hogs) t.join();
  }
  const auto idle_after = unloaded();
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("the graph took %.0f and %.0f ms unloaded; a search waiting for it beside %u busy threads was answered in %.0f ms\n",
              ms(idle_before), ms(idle_after), util::usable_cores(), ms(loaded));
  EXPECT_LT(loaded, 4 * std::max(idle_before, idle_after));
}

TEST_F(ClipIndexTest, ReindexQueuesPhotosWithoutEmbedding) {
  const auto with = db.add_photo("/with.jpg"), without = db.add_photo("/without.jpg"), raw = db.add_photo("/r.dng"),
             video = db.add_photo("/v.mp4"), trashed = db.add_photo("/t.jpg");
  {
    auto c = db.db().lock();
    c->execute("UPDATE photos SET is_video = 1 WHERE id = ?1", video);
    c->execute("UPDATE photos SET deleted_at = '2024-01-01 00:00:00' WHERE id = ?1", trashed);
    store_clip_embedding(*c, with, std::vector<float>{1});
  }
  const auto failed = db.add_job(with, "clip", "failed");
  EXPECT_EQ(reindex_clip(db.db()), 2);
  EXPECT_EQ(db.count("kind = 'clip' AND status = 'pending' AND photo_id IN (" + std::to_string(without) + "," +
                     std::to_string(raw) + ")"),
            2);
  EXPECT_EQ(db.status_of(failed), "pending");
  // Everything embedded: 0, and failed jobs stay failed.
  {
    auto c = db.db().lock();
    store_clip_embedding(*c, without, std::vector<float>{1});
    store_clip_embedding(*c, raw, std::vector<float>{1});
    c->execute("UPDATE ai_jobs SET status = 'failed'");
  }
  EXPECT_EQ(reindex_clip(db.db()), 0);
  EXPECT_EQ(db.count("status = 'failed'"), db.count());
}

}  // namespace
}  // namespace glimmerdeck::ai
