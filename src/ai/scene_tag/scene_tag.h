#pragma once
// Zero-shot scene tags: 71 (label, prompt) pairs embedded once with the CLIP
// text encoder; a photo gets every label whose prompt is close enough to its
// stored image embedding, as an 'ai' tag carrying the similarity.
//
// Lock order: the main connection before the prompt cache's lock; the build
// is never called with the main connection locked.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <utility>

#include "db/connection.h"

namespace glimmerdeck::ai {

struct ScenePrompt {
  std::string_view label;
  std::string_view prompt;
};
inline constexpr std::size_t kScenePromptCount = 71;
// The fixed table, in order.
std::span<const ScenePrompt> scene_prompts();

// Fills the process-wide ScenePromptCache once (at least one prompt
// embedded); when it is built, answers its size without embedding anything.
// Never fails: problems are logged. Once `stop` is asked it ends before the
// next prompt and fills nothing (answers 0).
std::size_t build_scene_prompt_embeddings(const std::optional<std::filesystem::path>& models_dir,
                                          std::stop_token stop = {});

bool scene_prompts_cache_built();
// Installs the cache's probe into the capabilities report.
void install_scene_prompts_probe();
// Tests: sets or forgets the cache's content.
void set_scene_prompt_cache_for_tests(std::vector<std::pair<std::string, std::vector<float>>> entries);

// Gives the photo every label whose similarity reaches `threshold`
// (inclusive). The caller holds the main connection's lock. Answers the
// number of labels given; throws Db when a tag insert or photo-tag upsert fails.
std::size_t scene_tag_photo(db::Connection& conn, std::int64_t photo_id, float threshold);

// ai_build_scene_embeddings: Other "AI models folder not configured" when
// the setting is empty; locks `db` only to read the setting.
std::size_t build_scene_embeddings_command(db::SharedConnection& db);

// ai_scene_tag_library: queues a scene_tag job per embedded photo; answers
// the number of embedded photos. Throws Db when the read cannot be prepared.
std::int64_t scene_tag_library(db::Connection& conn);

}  // namespace glimmerdeck::ai
