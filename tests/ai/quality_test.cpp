// Quality scores: fitting, grey levels, Laplacian spread, exposure bounds,
// storing, best of a burst, and the worker's quality kind.
#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "ai/aesthetic/quality.h"
#include "ai/queue/worker.h"
#include "ai_fixture.h"
#include "core/error.h"
#include "imaging/encode.h"
#include "imaging/grey.h"
#include "thumbnails/opener.h"
#include "file_safety/atomic_file.h"

namespace glimmerdeck::ai {
namespace {

// All three channels get the same level, so the grey value of every pixel is that level too.
imaging::Image flat(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
  imaging::Image img{w, h, 3, {}};
  img.pixels.assign(img.stride() * h, level);
  return img;
}

// One-pixel black and white checkerboard.
imaging::Image checker(std::uint32_t w, std::uint32_t h) {
  imaging::Image img = flat(w, h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Each inner pixel differs from all four neighbours by 255, which gives Laplacians of ±1020,
      // far beyond what is needed for full sharpness.
      if ((x + y) % 2 == 0) std::fill_n(img.row(y) + 3 * x, 3, std::uint8_t{255});
    }
  }
  return img;
}

// The longer side becomes 640, also for smaller images, and the other side is rounded: 4000 × 640
// / 6000 = 426.7 gives 427. Very thin images keep at least one pixel, as 1 × 1000 shows, where the
// short side would be 0.64.
TEST(Quality, FitSize) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  } cases[] = {
      {640, 640, 640, 640}, {320, 240, 640, 480}, {6000, 4000, 640, 427}, {4000, 6000, 427, 640},
      {10, 10, 640, 640},   {1, 1000, 1, 640},    {3, 2000, 1, 640},      {1280, 3, 640, 2},  // 1.5 rounds up
      {1280, 5, 640, 3},    {640, 1, 640, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quality_fit_size(c.w, c.h), (imaging::Size{c.want_w, c.want_h})) << c.w << "x" << c.h;
  }
}

TEST(Quality, ScoresOfDrawnImages) {
  // A flat image puts all its pixels on one side of an exposure bound, so its score is all or
  // nothing: levels 50 and 205 still count, 49 and 206 do not. The checkerboards have a longer
  // side of 640 so that no resizing blurs the pattern.
  struct Case {
    const char* name;
    imaging::Image image;
    float sharpness, exposure;
  } cases[] = {
      {"grey 128", flat(640, 640, 128), 0.0f, 1.0f},
      {"black", flat(640, 640, 0), 0.0f, 0.0f},
      {"white", flat(300, 200, 255), 0.0f, 0.0f},
      {"level 50", flat(640, 480, 50), 0.0f, 1.0f},
      {"level 205", flat(64, 64, 205), 0.0f, 1.0f},
      {"level 49", flat(640, 640, 49), 0.0f, 0.0f},
      {"level 206", flat(640, 640, 206), 0.0f, 0.0f},
      {"checkerboard", checker(640, 640), 1.0f, 0.0f},
      {"checkerboard, longer side 640", checker(640, 320), 1.0f, 0.0f},
      {"two pixels high: no interior", checker(640, 2), 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QualityScore s = score_image_quality(c.image);
    EXPECT_EQ(s.sharpness, c.sharpness);
    EXPECT_EQ(s.exposure, c.exposure);
    // Exact equality works because the expected value is computed in float with the same weights.
    // For the flat grey image this gives 0.4, and the line below gives 4.5 on a scale of ten.
    EXPECT_EQ(s.composite, 0.4f * c.exposure + 0.6f * c.sharpness);
    EXPECT_EQ(s.aesthetic, (0.45f * c.exposure + 0.55f * c.sharpness) * 10.0f);
  }
}

TEST(Quality, GreyImagePrintsFromTheFloats) {
  // The composite must print as 0.4. Widened to double first, the same float would show extra
  // digits, 0.4000000059604645.
  EXPECT_EQ(dump_json(quality_score_json(score_image_quality(flat(640, 640, 128)))),
            R"({"aesthetic":4.5,"sharpness":0.0,"exposure":1.0,"composite":0.4})");
  QualityScore odd{std::nanf(""), 0.25f, 1.0f, 0.5f};
  EXPECT_EQ(dump_json(quality_score_json(odd)), R"({"aesthetic":null,"sharpness":0.25,"exposure":1.0,"composite":0.5})");
}

TEST(Quality, ColourUsesTheStandardGrey) {
  // Columns alternating between two colours: every interior Laplacian is
  // ±2·d where d is the difference of their grey levels, and the mean is 0.
  const std::uint8_t a[3] = {80, 128, 30};
  // Only red differs, and by little, so the sharpness stays below its cap of 1 and the formula can
  // be checked. A grey difference of 12, for example, gives 24 / 38.7, about 0.62.
  const std::uint8_t b[3] = {120, 128, 30};
  imaging::Image img = flat(640, 640, 0);
  for (std::uint32_t y = 0; y < 640; ++y) {
    for (std::uint32_t x = 0; x < 640; ++x) std::copy_n(x % 2 ? b : a, 3, img.row(y) + 3 * x);
  }
  const double d = static_cast<double>(imaging::grey_of(b)) - imaging::grey_of(a);
  // With equal greys both sides of the comparison below would be 0 and the test would prove
  // nothing.
  ASSERT_GT(d, 0.0);
  QualityScore s = score_image_quality(img);
  // With a mean of 0 the variance is the mean square, 4·d². It is divided by 1500 before the root,
  // and the result is narrowed to float once, at the end.
  EXPECT_EQ(s.sharpness, static_cast<float>(std::sqrt(4.0 * d * d / 1500.0)));
  EXPECT_EQ(s.exposure, 1.0f);
}

TEST(Quality, ScoresFilesThroughTheOpener) {
  testkit::TempDir dir;
  imaging::write_image_file(dir.path() / "small.png", flat(320, 240, 128));
  QualityScore s = score_photo_quality(dir.path() / "small.png");
  EXPECT_EQ(s.exposure, 1.0f);
  EXPECT_EQ(s.sharpness, 0.0f);

  const auto missing = dir.path() / "gone.jpg";
  // The expected message is taken from the opener itself, so the test holds whatever its wording
  // is, as long as scoring passes the error on unchanged.
  std::string expected;
  try {
    thumbnails::open_image(missing);
  } catch (const AppError& e) {
    expected = e.what();
  }
  // Catches the case where the opener did not throw, which would leave nothing to compare with.
  ASSERT_FALSE(expected.empty());
  try {
    score_photo_quality(missing);
    FAIL() << "scored a missing file";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
}

// JPEGs are scored from rows streamed out of the decoder; the score must be
// the one of the whole decoded image, bit for bit, and a file that cannot be
// streamed must fail or score exactly as the opener has it.
TEST(Quality, JpegFilesScoreAsTheirDecodedPixels) {
  testkit::TempDir dir;
  // A fixed seed gives the same pixels on every run.
  std::mt19937 rng(11);
  // Gradients with noise on top make neighbouring pixels differ everywhere, so a row that is
  // skipped, repeated or shifted in streaming is likely to change the score.
  auto photo_like = [&](std::uint32_t w, std::uint32_t h) {
    imaging::Image img = flat(w, h, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* px = img.row(y) + 3 * x;
        // The sum can reach 254 + 39 = 293, so the mask wraps it into a byte.
        px[0] = static_cast<std::uint8_t>((x * 255 / w + rng() % 40) & 0xFF);
        px[1] = static_cast<std::uint8_t>((y * 200 / h + rng() % 40) & 0xFF);
        px[2] = static_cast<std::uint8_t>(rng() % 256);
      }
    }
    return img;
  };
  // The sizes cover shrinking (1500 × 1001 to 640 × 427), a portrait image, one that already fits
  // and one that is enlarged; the names vary the extension and its case.
  struct Case {
    const char* name;
    std::uint32_t w, h;
    bool truncated;
  } cases[] = {
      {"reduced.jpg", 1500, 1001, false}, {"tall.JPEG", 500, 1400, false}, {"as is.jpg", 640, 480, false},
      {"enlarged.jpe", 200, 150, false},  {"truncated.jpg", 900, 700, true},
  };
  // Scores and errors both become text, so one comparison covers files that decode and files that
  // fail.
  auto outcome = [](auto&& score) -> std::string {
    try {
      const QualityScore s = score();
      return dump_json(Json::array({s.aesthetic, s.sharpness, s.exposure, s.composite}));
    } catch (const AppError& e) {
      return std::string("error: ") + e.what();
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = imaging::encode_jpeg(photo_like(c.w, c.h), 90);
    // Half the bytes keep the start of the file but lose the end of the image data. Whether that
    // is an error is left open; both routes must agree.
    if (c.truncated) bytes.resize(bytes.size() / 2);
    const auto path = dir.path() / c.name;
    file_safety::write_file_atomic(path, bytes);
    const std::string whole = outcome([&] { return score_image_quality(thumbnails::open_image(path)); });
    EXPECT_EQ(outcome([&] { return score_photo_quality(path); }), whole);
    // Two equal errors would satisfy the comparison above, so intact files must also be shown to
    // have scored.
    if (!c.truncated) {
      EXPECT_EQ(whole.rfind("error", 0), std::string::npos) << whole;
    }
  }
}

// GoogleTest builds a new fixture for each test, so each starts with its own database. Every
// helper takes the connection lock for its own call; tests that lock as well do so in a block that
// ends before the next helper runs.
class QualityDb : public ::testing::Test {
 protected:
  // Adds only the row, with a new path each time. No image exists at that path until a test writes
  // one.
  std::int64_t photo(std::optional<std::int64_t> burst = std::nullopt, bool trashed = false) {
    std::int64_t id = db.add_photo((db.dir() / ("p" + std::to_string(++n) + ".png")).string());
    auto c = db.db().lock();
    c->execute("UPDATE photos SET burst_id = ?1, deleted_at = ?2 WHERE id = ?3", burst,
               trashed ? std::optional<std::string>("2024-01-01 00:00:00") : std::nullopt, id);
    return id;
  }
  // Only the composite varies, so the other scores cannot decide a ranking.
  void score(std::int64_t id, float composite) {
    auto c = db.db().lock();
    store_quality_score(*c, id, QualityScore{1.0f, 0.5f, 0.5f, composite});
  }
  std::optional<std::int64_t> best(std::vector<std::int64_t> ids) {
    auto c = db.db().lock();
    return best_photo_by_quality(*c, ids);
  }
  std::optional<std::int64_t> burst(std::int64_t burst_id) {
    auto c = db.db().lock();
    return best_of_burst(*c, burst_id);
  }
  // The id must exist, since the optional is dereferenced unchecked.
  std::string path_of(std::int64_t id) {
    auto c = db.db().lock();
    return *c->query_opt_text("SELECT path FROM photos WHERE id = ?1", id);
  }

  testkit::AiDb db;
  int n = 0;
};

TEST_F(QualityDb, StoreOverwritesOneRowAndRefreshesTime) {
  std::int64_t id = photo();
  score(id, 0.25f);
  {
    auto c = db.db().lock();
    // Backdating the row lets the second store show a newer time without waiting for the clock to
    // move on.
    c->execute("UPDATE quality_scores SET computed_at = '2000-01-01 00:00:00' WHERE photo_id = ?1", id);
  }
  score(id, 0.75f);
  auto c = db.db().lock();
  EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM quality_scores WHERE photo_id = ?1", id), 1);
  auto st = c->prepare("SELECT composite, computed_at FROM quality_scores WHERE photo_id = ?1");
  st.bind(1, id);
  ASSERT_TRUE(st.step());
  // 0.75 is exact in binary, so the float survives the trip through a double column.
  EXPECT_EQ(st.get_f64(0), 0.75);
  EXPECT_GT(st.get_text(1), "2000-01-01 00:00:00");
  // The row goes with its photo.
  c->execute("DELETE FROM photos WHERE id = ?1", id);
  EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM quality_scores"), 0);
}

TEST_F(QualityDb, BestPhotoAmongScored) {
  std::int64_t a = photo(), b = photo(), c = photo(), unscored = photo();
  score(a, 0.3f);
  score(b, 0.9f);
  score(c, 0.5f);
  {
    auto conn = db.db().lock();
    // This photo has a score row without a composite, unlike the unscored one, which has no row.
    // The first can still be chosen when nothing better is there; the second cannot.
    conn->execute("UPDATE quality_scores SET composite = NULL WHERE photo_id = ?1", c);
  }
  EXPECT_EQ(best({}), std::nullopt);
  EXPECT_EQ(best({a, b, c, unscored}), b);
  EXPECT_EQ(best({c, a}), a);  // a NULL composite sorts last
  EXPECT_EQ(best({c}), c);
  EXPECT_EQ(best({unscored}), std::nullopt);
}

TEST_F(QualityDb, BestOfBurstIgnoresTrashedAndUnscored) {
  std::int64_t one = photo(7), two = photo(7), three = photo(7);
  EXPECT_EQ(burst(7), std::nullopt);  // none scored
  score(two, 0.2f);
  EXPECT_EQ(burst(7), two);
  score(three, 0.8f);
  // This photo and the one in burst 8 both score 1.0, above the 0.8 of the expected winner, so a
  // missing filter on either would change the answer.
  std::int64_t trashed = photo(7, true);
  score(trashed, 1.0f);
  std::int64_t elsewhere = photo(8);
  score(elsewhere, 1.0f);
  EXPECT_EQ(burst(7), three);
  {
    auto c = db.db().lock();
    c->execute("UPDATE photos SET deleted_at = '2024-01-01' WHERE burst_id = 7");
  }
  EXPECT_EQ(burst(7), std::nullopt);
  EXPECT_EQ(burst(99), std::nullopt);
  (void)one;
}

TEST_F(QualityDb, ScoreAndStore) {
  std::int64_t id = photo();
  // Scoring by id finds the file through the path in the photo's row, so the image has to be
  // written exactly there.
  imaging::write_image_file(path_of(id), checker(100, 80));
  QualityScore s = score_and_store_photo(db.db(), id);
  EXPECT_EQ(s.sharpness, score_photo_quality(path_of(id)).sharpness);
  {
    auto c = db.db().lock();
    EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM quality_scores WHERE photo_id = ?1", id), 1);
  }
  try {
    // The table holds a single photo, so this id has no row and the lookup itself fails.
    score_and_store_photo(db.db(), id + 100);
    FAIL() << "scored a missing photo";
  } catch (const AppError& e) {
    EXPECT_EQ(format_app_error(e), "Database error: Query returned no rows");
  }
}

TEST_F(QualityDb, WorkerQualityKindNeedsNoModelsFolder) {
  AnalysisTable table;
  register_ai_analyses(table);
  // Both photos have rows, but only the first gets a file.
  std::int64_t good = photo(), gone = photo();
  imaging::write_image_file(path_of(good), flat(50, 40, 128));
  PassContext ctx;  // no models folder
  AiJobOutcome done = run_ai_job(table, ctx, db.db(), AiJob{1, good, "quality", path_of(good)});
  EXPECT_EQ(done.status, "done");
  EXPECT_FALSE(done.error);
  {
    auto c = db.db().lock();
    EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM quality_scores WHERE photo_id = ?1", good), 1);
  }
  // A job that fails reports it through the returned outcome and does not throw, so the error text
  // is read from there.
  AiJobOutcome failed = run_ai_job(table, ctx, db.db(), AiJob{2, gone, "quality", path_of(gone)});
  EXPECT_EQ(failed.status, "failed");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->rfind("Image error: ", 0), 0u) << *failed.error;
}

}  // namespace
}  // namespace glimmerdeck::ai
