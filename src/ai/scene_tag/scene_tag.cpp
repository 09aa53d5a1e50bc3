/*
 * Tags photos with scene labels by comparing their stored image embeddings with the embeddings of
 * fixed text prompts. A build embeds the prompts into one process-wide cache; tagging then reads
 * only the photo's stored embedding and that cache, so the build has to come first: with an empty
 * cache a photo gets no tags. Taggers share the cache's lock, and a build takes it exclusively
 * only to swap in its finished list. Tagging the whole library does no comparing itself, it queues
 * one job per embedded photo.
 */
#include "ai/scene_tag/scene_tag.h"

#include <array>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ai/clip/encoders.h"
#include "ai/clip/index.h"
#include "ai/registry/capabilities.h"
#include "ai/registry/models.h"
#include "core/error.h"
#include "core/logging.h"
#include "db/rows.h"

namespace glimmerdeck::ai {
namespace {

auto log() { return core::logger("glimmerdeck_lib::ai::scene_tag"); }

// The label is the tag name written to the database, so renaming one creates a new tag and leaves
// the old one in place. The array's size is fixed by kScenePromptCount: a surplus pair fails to
// compile, but a missing one leaves an empty pair at the end, so change both together.
constexpr std::array<ScenePrompt, kScenePromptCount> kPrompts{{
    {"beach", "a photo of a beach"},
    {"ocean", "a photo of the ocean"},
    {"lake", "a photo of a lake"},
    {"river", "a photo of a river"},
    {"waterfall", "a photo of a waterfall"},
    {"mountain", "a photo of mountains"},
    {"forest", "a photo of a forest"},
    {"jungle", "a photo of a jungle"},
    {"desert", "a photo of a desert"},
    {"snow", "a photo of snow"},
    {"glacier", "a photo of a glacier"},
    {"field", "a photo of a field or meadow"},
    {"garden", "a photo of a garden"},
    {"flowers", "a photo of flowers"},
    {"valley", "a photo of a valley"},
    {"cave", "a photo inside a cave"},
    {"sunset", "a photo of a sunset"},
    {"sunrise", "a photo of a sunrise"},
    {"night sky", "a photo of a night sky with stars"},
    {"golden hour", "a photo taken during golden hour"},
    {"foggy", "a photo taken in foggy conditions"},
    {"stormy", "a photo of a storm or dark clouds"},
    {"city", "a photo of a city or urban landscape"},
    {"street", "a photo of a street or road"},
    {"bridge", "a photo of a bridge"},
    {"skyscraper", "a photo of skyscrapers or tall buildings"},
    {"church", "a photo of a church or cathedral"},
    {"temple", "a photo of a temple or mosque"},
    {"castle", "a photo of a castle or historic building"},
    {"market", "a photo of an outdoor market"},
    {"airport", "a photo taken at an airport"},
    {"home", "a photo taken inside a home"},
    {"kitchen", "a photo of a kitchen"},
    {"bedroom", "a photo of a bedroom"},
    {"office", "a photo of an office or workplace"},
    {"cafe", "a photo of a cafe or coffee shop"},
    {"restaurant", "a photo of a restaurant"},
    {"gym", "a photo of a gym or fitness center"},
    {"museum", "a photo inside a museum or gallery"},
    {"wedding", "a photo at a wedding ceremony"},
    {"birthday", "a photo of a birthday party"},
    {"concert", "a photo at a concert or music event"},
    {"festival", "a photo at a festival or celebration"},
    {"sports", "a photo of people playing sports"},
    {"cooking", "a photo of someone cooking or food preparation"},
    {"hiking", "a photo of people hiking outdoors"},
    {"swimming", "a photo of people swimming"},
    {"travel", "a photo of travel or tourism"},
    {"autumn", "a photo of autumn foliage"},
    {"winter", "a photo of winter scenery"},
    {"summer", "a photo of summer scenery"},
    {"spring", "a photo of spring flowers or blossoms"},
    {"portrait", "a close-up portrait photo of a person"},
    {"group photo", "a photo of a group of people posing together"},
    {"selfie", "a selfie photo"},
    {"food", "a photo of food or a meal"},
    {"drink", "a photo of drinks or beverages"},
    {"baby", "a photo of a baby or infant"},
    {"toddler", "a photo of a toddler or young child"},
    {"kids", "a photo of children or kids playing"},
    {"teenager", "a photo of teenagers"},
    {"family", "a family photo with parents and children"},
    {"couple", "a photo of a couple together"},
    {"friends", "a photo of a group of friends"},
    {"pet", "a photo of a pet animal indoors"},
    {"dog", "a photo of a dog"},
    {"cat", "a photo of a cat"},
    {"car", "a photo of a car"},
    {"plane", "a photo of an airplane"},
    {"documents", "a photo of documents, paperwork or text on paper"},
    {"screenshot", "a screenshot of a screen or app"},
}};

// The entries are replaced as a whole, never edited in place. They may number fewer than the
// table's prompts, since a prompt that fails to embed is left out.
struct PromptCache {
  std::shared_mutex lock;
  std::vector<std::pair<std::string, std::vector<float>>> entries;  // empty: not built
};

PromptCache& cache() {
  static PromptCache c;
  return c;
}

// The tag's id; a missing tag is created as 'ai', an existing one of the
// same name (case-sensitive) is marked 'ai'. None when it cannot be found
// even after the insert.
std::optional<std::int64_t> scene_tag_id(db::Connection& conn, const std::string& label) {
  // A database error or a NULL id counts as not found, which sends the caller on to the insert.
  auto find = [&]() -> std::optional<std::int64_t> {
    try {
      auto st = conn.prepare_cached("SELECT id FROM tags WHERE name = ?1");
      st->bind(1, label);
      if (st->step() && !st->is_null(0)) return st->get_i64(0);
    } catch (const AppError&) {
    }
    return std::nullopt;
  };
  // The new source is a side matter: if the update fails, the id is still good and the photo still
  // gets its tag.
  if (auto id = find()) {
    try {
      conn.execute("UPDATE tags SET source = 'ai' WHERE id = ?1 AND source = 'manual'", *id);
    } catch (const AppError&) {
    }
    return id;
  }
  // OR IGNORE turns a uniqueness conflict into no insert instead of an error, so the second lookup
  // decides whether there is an id. Other failures throw through to scene_tag_photo's caller.
  conn.execute("INSERT OR IGNORE INTO tags (name, source) VALUES (?1, 'ai')", label);
  return find();
}

}  // namespace

std::span<const ScenePrompt> scene_prompts() { return kPrompts; }

std::size_t build_scene_prompt_embeddings(const std::optional<std::filesystem::path>& models_dir,
                                          std::stop_token stop) {
  {
    // The shared lock ends with this block, so taggers are not held up while the prompts are
    // embedded. Two callers that both find the cache empty both build, and the later swap replaces
    // the earlier list.
    std::shared_lock lock(cache().lock);
    if (!cache().entries.empty()) return cache().entries.size();
  }
  std::vector<std::pair<std::string, std::vector<float>>> built;
  for (const auto& p : kPrompts) {
    // The work so far sits in a local list, so stopping here leaves the cache as it was.
    if (stop.stop_requested()) return 0;
    try {
      auto v = embed_text_clip(p.prompt, models_dir);
      // An empty vector would score 0 against any photo and so match whenever the threshold is 0
      // or lower.
      if (v.empty()) {
        log()->debug("scene_tag: empty embedding for '{}'", p.label);
        continue;
      }
      built.emplace_back(std::string(p.label), std::move(v));
    } catch (const AppError& e) {
      log()->warn("scene_tag: embed_text failed for '{}': {}", p.label, e.printed());
    }
  }
  // The cache stays empty, so the next call tries again.
  if (built.empty()) {
    log()->warn("scene_tag: no embeddings built — clip_text.onnx may be missing or empty");
    return 0;
  }
  // Counted before the move below, after which the list's size can no longer be relied on.
  const std::size_t n = built.size();
  {
    std::unique_lock lock(cache().lock);
    cache().entries = std::move(built);
  }
  // A partial set counts as built: with 70 of 71 embedded, later calls answer 70 and do not retry
  // the failed prompt until the cache is emptied.
  log()->info("scene_tag: built {}/{} scene embeddings", n, kScenePromptCount);
  return n;
}

bool scene_prompts_cache_built() {
  std::shared_lock lock(cache().lock);
  return !cache().entries.empty();
}

void install_scene_prompts_probe() { set_scene_prompts_probe([] { return scene_prompts_cache_built(); }); }

// An empty list puts the cache back to not built.
void set_scene_prompt_cache_for_tests(std::vector<std::pair<std::string, std::vector<float>>> entries) {
  std::unique_lock lock(cache().lock);
  cache().entries = std::move(entries);
}

// Only adds or refreshes tags: a label that no longer reaches the threshold keeps the row an
// earlier run gave it.
std::size_t scene_tag_photo(db::Connection& conn, std::int64_t photo_id, float threshold) {
  std::vector<float> photo;
  // A missing embedding or a database error while reading it gives no tags instead of a failure.
  try {
    auto st = conn.prepare_cached("SELECT embedding FROM clip_embeddings WHERE photo_id = ?1");
    st->bind(1, photo_id);
    if (!st->step()) return 0;
    photo = decode_embedding(st->get_blob(0));
  } catch (const AppError&) {
    return 0;
  }
  if (photo.empty()) return 0;
  // Held through the tag writes below, so a build cannot swap the entries while they are walked.
  // The caller already holds the connection, which keeps the lock order.
  std::shared_lock lock(cache().lock);
  std::size_t count = 0;
  for (const auto& [label, prompt] : cache().entries) {
    float s = 0.0f;
    // The score is a plain dot product over the shorter length, so it equals the cosine similarity
    // only for vectors of the same size and unit length.
    const std::size_t n = std::min(photo.size(), prompt.size());
    for (std::size_t i = 0; i < n; ++i) s += photo[i] * prompt[i];
    // Written as a negated test so that a NaN score is skipped too; `s < threshold` would let it
    // through. A score of 0.25 at threshold 0.25 passes.
    if (!(s >= threshold)) continue;
    const auto tag_id = scene_tag_id(conn, label);
    if (!tag_id) continue;
    // Tagging again updates the confidence instead of adding a second row, and a link the user
    // made by hand becomes 'ai' as well. Both cases count as a label given.
    conn.execute(
        "INSERT INTO photo_tags (photo_id, tag_id, confidence, source)\n"
        "             VALUES (?1, ?2, ?3, 'ai')\n"
        "             ON CONFLICT(photo_id, tag_id) DO UPDATE\n"
        "               SET confidence = excluded.confidence, source = 'ai'",
        photo_id, *tag_id, static_cast<double>(s));
    ++count;
  }
  return count;
}

std::size_t build_scene_embeddings_command(db::SharedConnection& db) {
  std::optional<std::filesystem::path> dir;
  {
    // The connection is released before the build, which must not run while it is locked.
    auto conn = db.lock();
    dir = configured_models_dir(*conn);
  }
  if (!dir) throw AppError::other("AI models folder not configured");
  return build_scene_prompt_embeddings(dir);
}

std::int64_t scene_tag_library(db::Connection& conn) {
  // The ids are gathered before the first insert, so the read is finished when the writes begin.
  std::vector<std::int64_t> ids;
  auto st = conn.prepare_cached("SELECT photo_id FROM clip_embeddings");
  db::each_readable_row(*st, [&] { ids.push_back(st->get_i64(0)); });
  for (std::int64_t id : ids) {
    // One photo's failed insert does not stop the others. The answer still counts that photo, so
    // it can exceed the number of jobs queued.
    try {
      conn.execute("INSERT INTO ai_jobs (photo_id, kind) VALUES (?1, 'scene_tag')", id);
    } catch (const AppError&) {
    }
  }
  return static_cast<std::int64_t>(ids.size());
}

}  // namespace glimmerdeck::ai
