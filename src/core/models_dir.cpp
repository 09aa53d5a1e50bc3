/*
 * Keeps one process-wide folder behind a mutex. A separate flag records that a set took place, so
 * a first set with no folder also counts and blocks later ones.
 */
#include "core/models_dir.h"

#include <mutex>

namespace glimmerdeck::core {

namespace {
std::mutex g_mutex;
bool g_set = false;
std::optional<std::filesystem::path> g_dir;
}  // namespace

void set_models_dir_once(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(g_mutex);
  if (g_set) return;
  g_set = true;
  g_dir = std::move(dir);
}

std::optional<std::filesystem::path> models_dir_global() {
  std::lock_guard lock(g_mutex);
  return g_dir;
}

#if GLIMMERDECK_TEST_HOOKS
void reset_models_dir_for_tests() {
  std::lock_guard lock(g_mutex);
  g_set = false;
  g_dir.reset();
}
#endif

}  // namespace glimmerdeck::core
