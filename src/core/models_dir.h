#pragma once
// MODELS_DIR: the `ai.models_dir` text read at start-up when it was non-empty,
// else none. Set once; a second set is ignored.
#include <filesystem>
#include <optional>

namespace glimmerdeck::core {

void set_models_dir_once(std::optional<std::filesystem::path> dir);
std::optional<std::filesystem::path> models_dir_global();
#if GLIMMERDECK_TEST_HOOKS
// Tests: forgets the folder, so that the next set takes effect again.
void reset_models_dir_for_tests();
#endif

}  // namespace glimmerdeck::core
