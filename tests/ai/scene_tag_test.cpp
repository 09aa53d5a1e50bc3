// Scene tags: the prompt table, the threshold, tag lookup and sources, the
// prompt cache build on the fixture models, and the library command.
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "ai/clip/index.h"
#include "ai/scene_tag/scene_tag.h"
#include "core/error.h"
#include "search_fixture.h"

namespace glimmerdeck::ai {
namespace {

// Tests how photos get scene tags. A table of labelled prompts is turned into embeddings kept in
// one process-wide cache; a photo's stored embedding is multiplied with them, and labels that
// reach the threshold become tags with the score as confidence. Both the photo's embedding and the
// prompt cache must be in place before tagging. The fixture empties the cache before and after its
// tests, since it would outlive them, and gives them a fresh database.
class SceneTagTest : public ::testing::Test {
 protected:
  void SetUp() override { set_scene_prompt_cache_for_tests({}); }
  void TearDown() override { set_scene_prompt_cache_for_tests({}); }
  testkit::AiDb db;
};

TEST(ScenePrompts, TableRows) {
  const auto rows = scene_prompts();
  ASSERT_EQ(rows.size(), 71u);
  struct Row {
    std::size_t index;
    const char* label;
    const char* prompt;
  } expected[] = {
      {0, "beach", "a photo of a beach"},
      {1, "ocean", "a photo of the ocean"},
      {5, "mountain", "a photo of mountains"},
      {9, "snow", "a photo of snow"},
      {13, "flowers", "a photo of flowers"},
      {18, "night sky", "a photo of a night sky with stars"},
      {35, "cafe", "a photo of a cafe or coffee shop"},
      {52, "portrait", "a close-up portrait photo of a person"},
      {54, "selfie", "a selfie photo"},
      {65, "dog", "a photo of a dog"},
      {68, "plane", "a photo of an airplane"},
      {69, "documents", "a photo of documents, paperwork or text on paper"},
      {70, "screenshot", "a screenshot of a screen or app"},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(rows[e.index].label, e.label);
    EXPECT_EQ(rows[e.index].prompt, e.prompt);
  }
  std::map<std::string_view, std::string_view> by_label;
  for (const auto& r : rows) by_label[r.label] = r.prompt;
  // A repeated label would collapse in the map, so a size of 71 shows that all labels differ.
  EXPECT_EQ(by_label.size(), 71u);
  // These labels follow the plain pattern. A missing one would be inserted by operator[] with an
  // empty prompt and fail the comparison.
  for (const char* label : {"beach", "lake", "river", "waterfall", "forest", "jungle", "desert", "glacier", "garden",
                            "valley", "sunset", "sunrise", "bridge", "kitchen", "bedroom", "restaurant", "dog", "cat",
                            "car"})
    EXPECT_EQ(by_label[label], std::string("a photo of a ") + label);
}

TEST_F(SceneTagTest, ThresholdSourcesAndConfidences) {
  const auto photo = db.add_photo("/p/a.jpg"), bare = db.add_photo("/p/b.jpg");
  {
    auto c = db.db().lock();
    // A unit vector along the first axis makes the score equal to the first component of a prompt,
    // so the values below are the scores.
    store_clip_embedding(*c, photo, std::vector<float>{1, 0, 0, 0});
    // The ids follow insertion order: beach is 1, Sunset 2 and sunset 3. The two spellings are
    // separate tags.
    c->execute("INSERT INTO tags (name, source) VALUES ('beach', 'manual'), ('Sunset', 'manual'), ('sunset', 'manual')");
    c->execute("INSERT INTO photo_tags (photo_id, tag_id) VALUES (?1, 3)", photo);  // "sunset" by hand
  }
  // With a threshold of 0.25, beach passes because the limit is inclusive and forest just misses
  // at 0.2499. Sunset and snow are well above, which makes three tags.
  set_scene_prompt_cache_for_tests({{"beach", {0.25f, 0, 0, 0}},
                                    {"forest", {0.2499f, 0, 0, 0}},
                                    {"sunset", {0.5f, 0, 0, 0}},
                                    {"snow", {1, 0}}});  // shorter: the dot runs over the common part
  auto c = db.db().lock();
  EXPECT_EQ(scene_tag_photo(*c, photo, 0.25f), 3u);
  // A photo without a stored embedding gets no tags and raises no error.
  EXPECT_EQ(scene_tag_photo(*c, bare, 0.25f), 0u);
  auto tags = c->prepare(
      "SELECT t.name, t.source, pt.source, pt.confidence FROM photo_tags pt JOIN tags t ON t.id = pt.tag_id "
      "WHERE pt.photo_id = ?1 ORDER BY t.name");
  tags.bind(1, photo);
  std::vector<std::tuple<std::string, std::string, std::string, double>> rows;
  while (tags.step()) rows.emplace_back(tags.get_text(0), tags.get_text(1), tags.get_text(2), tags.get_f64(3));
  ASSERT_EQ(rows.size(), 3u);
  // The tag existed as manual, yet its own source now reads ai as well. The exact comparison works
  // because 0.25, 0.5 and 1.0 have exact binary forms.
  EXPECT_EQ(rows[0], std::make_tuple(std::string("beach"), std::string("ai"), std::string("ai"), 0.25));
  EXPECT_EQ(rows[1], std::make_tuple(std::string("snow"), std::string("ai"), std::string("ai"), 1.0));
  // The link made by hand is taken over: its source becomes ai and it gains a confidence.
  EXPECT_EQ(rows[2], std::make_tuple(std::string("sunset"), std::string("ai"), std::string("ai"), 0.5));
  // Tag lookup respects case, so the capitalised spelling keeps its source.
  EXPECT_EQ(c->query_opt_text("SELECT source FROM tags WHERE name = 'Sunset'"), "manual");
  // A second run replaces the confidence, even downwards.
  set_scene_prompt_cache_for_tests({{"sunset", {0.3f, 0, 0, 0}}});
  EXPECT_EQ(scene_tag_photo(*c, photo, 0.25f), 1u);
  auto conf = c->prepare("SELECT confidence FROM photo_tags WHERE tag_id = 3");
  ASSERT_TRUE(conf.step());
  // 0.3 has no exact float form, so this comparison needs a tolerance.
  EXPECT_NEAR(conf.get_f64(0), 0.3, 1e-6);
}

TEST_F(SceneTagTest, BuildOnFixtureModelsAndLibraryCommand) {
  // Without a models folder the build answers 0 and leaves the cache unbuilt, so a later call can
  // still fill it.
  EXPECT_EQ(build_scene_prompt_embeddings(std::nullopt), 0u);
  EXPECT_FALSE(scene_prompts_cache_built());
  // The command treats the same lack of models as an error.
  EXPECT_THROW(build_scene_embeddings_command(db.db()), AppError);
  testkit::ModelsDir models;
  models.clip();
  {
    // The braces release the lock before the command below, which takes the database and not a
    // locked connection.
    auto c = db.db().lock();
    c->execute("UPDATE settings SET value = ?1 WHERE key = 'ai.models_dir'", models.path().string());
  }
  EXPECT_EQ(build_scene_embeddings_command(db.db()), 71u);
  EXPECT_TRUE(scene_prompts_cache_built());
  // Again no folder is given, but now the filled cache answers where the first call returned 0.
  EXPECT_EQ(build_scene_prompt_embeddings(std::nullopt), 71u);  // built: answers its size

  const auto red = db.add_photo("/p/red.jpg"), other = db.add_photo("/p/o.jpg");
  auto c = db.db().lock();
  // The fixture's "beach" prompt points where a red image does.
  store_clip_embedding(*c, red, std::vector<float>{0.74f, -0.49f, -0.46f});
  store_clip_embedding(*c, other, std::vector<float>{0, 0, 1});
  // The exact number depends on where the other prompts point, so the beach tag is checked by name
  // instead.
  EXPECT_GE(scene_tag_photo(*c, red, 0.25f), 1u);
  EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM photo_tags pt JOIN tags t ON t.id = pt.tag_id WHERE t.name = 'beach'"),
            1);
  // Status is left out and falls to its default, pending, so this job is part of the count below.
  c->execute("INSERT INTO ai_jobs (photo_id, kind) VALUES (?1, 'scene_tag')", red);
  EXPECT_EQ(scene_tag_library(*c), 2);
  // One job was there and two are added, so red now has two: a job already pending doesn't stop
  // another.
  EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM ai_jobs WHERE kind = 'scene_tag' AND status = 'pending'"), 3);
}

}  // namespace
}  // namespace glimmerdeck::ai
